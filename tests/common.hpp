// Small fixtures shared by the unit and end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/zip.hpp"

namespace test {

namespace fs = std::filesystem;

// Whole-file helpers that do not go through the code under test. Writing makes the
// missing parent directories.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh directory under the system temporary directory, removed afterwards.
struct TempDir {
  fs::path path;
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/dravik-test-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    path = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string str() const { return path.string(); }
  std::string file(std::string_view rel) const { return (path / rel).string(); }
  // Writes a file below the directory, making its parents; returns its path.
  std::string write(std::string_view rel, std::string_view bytes) const {
    write_file(path / rel, bytes);
    return file(rel);
  }
  std::string read(std::string_view rel) const { return read_file(path / rel); }
};

// Little-endian fields of archive bytes.
inline std::uint16_t get16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                    static_cast<unsigned char>(b.at(at + 1)) << 8);
}
inline std::uint32_t get32(const std::string& b, std::size_t at) {
  return get16(b, at) | static_cast<std::uint32_t>(get16(b, at + 2)) << 16;
}
inline void set16(std::string& b, std::size_t at, std::uint16_t v) {
  b.at(at) = static_cast<char>(v);
  b.at(at + 1) = static_cast<char>(v >> 8);
}
inline void set32(std::string& b, std::size_t at, std::uint32_t v) {
  set16(b, at, static_cast<std::uint16_t>(v));
  set16(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// The one byte-level view of an archive the tests use, independent of the project's
// reader: the end record, each central record and its local header, for inspecting and
// for patching headers the way a hostile writer would.
struct ZipBytes {
  std::string bytes;

  struct Record {
    std::size_t central;  // offset of the central directory record
    std::size_t local;    // offset of the local header
    std::string name;
  };

  static ZipBytes load(const std::string& path) { return {read_file(path)}; }
  void save(const std::string& path) const { write_file(path, bytes); }

  std::uint32_t u16(std::size_t at) const { return get16(bytes, at); }
  std::uint32_t u32(std::size_t at) const { return get32(bytes, at); }
  void put16(std::size_t at, std::uint32_t v) { set16(bytes, at, static_cast<std::uint16_t>(v)); }
  void put32(std::size_t at, std::uint32_t v) { set32(bytes, at, v); }

  // The last end-record signature that leaves room for a whole record.
  std::size_t end_record() const {
    for (std::size_t i = bytes.size() - 22 + 1; i-- > 0;)
      if (u32(i) == 0x06054b50) return i;
    throw std::runtime_error("no end record");
  }
  std::size_t central_directory() const { return u32(end_record() + 16); }

  std::vector<Record> records() const {
    std::vector<Record> out;
    const std::size_t eocd = end_record();
    std::size_t at = u32(eocd + 16);
    for (std::uint32_t i = 0, n = u16(eocd + 10); i < n; ++i) {
      if (u32(at) != 0x02014b50) throw std::runtime_error("bad central record");
      const std::size_t name_len = u16(at + 28);
      out.push_back({at, u32(at + 42), bytes.substr(at + 46, name_len)});
      at += 46 + name_len + u16(at + 30) + u16(at + 32);
    }
    return out;
  }

  Record find(std::string_view name) const {
    for (auto& r : records())
      if (r.name == name) return r;
    throw std::runtime_error("no entry " + std::string(name));
  }

  // The declared uncompressed size, consistently in both headers.
  void set_size(std::string_view name, std::uint32_t size) {
    auto r = find(name);
    put32(r.central + 24, size);
    put32(r.local + 22, size);
  }
  std::uint32_t size_of(std::string_view name) const { return u32(find(name).central + 24); }

  // General-purpose flag bits, consistently in both headers.
  void add_flags(std::string_view name, std::uint32_t bits) {
    auto r = find(name);
    put16(r.central + 8, u16(r.central + 8) | bits);
    put16(r.local + 6, u16(r.local + 6) | bits);
  }
};

// Every entry of an archive as (name, contents), read with the project's own reader.
inline std::vector<std::pair<std::string, std::string>> read_entries(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  auto ar = support::zip::Archive::open(path);
  if (!ar) {
    ADD_FAILURE() << "cannot open " << path << ": " << support::zip::display(ar.error());
    return out;
  }
  for (std::size_t i = 0; i < ar->size(); ++i) {
    auto h = ar->entry_header(i);
    if (!h) {
      ADD_FAILURE() << h.error().text;
      return out;
    }
    auto r = ar->open_by_name(h->name);
    if (!r) {
      ADD_FAILURE() << r.error().text;
      return out;
    }
    std::string data;
    std::vector<char> buf(65536);
    for (;;) {
      auto n = r->read(buf.data(), buf.size());
      if (!n) {
        ADD_FAILURE() << h->name << ": " << n.error().display();
        break;
      }
      if (*n == 0) break;
      data.append(buf.data(), *n);
    }
    out.emplace_back(h->name, std::move(data));
  }
  return out;
}

}  // namespace test
