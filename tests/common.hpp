// Small fixtures shared by the unit and end-to-end tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/zip.hpp"

namespace test {

namespace fs = std::filesystem;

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
  std::string file(const std::string& name) const { return (path / name).string(); }
  // Writes a file below the directory, making its parents; returns its path.
  std::string write(const std::string& rel, const std::string& bytes) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary | std::ios::trunc) << bytes;
    return file(rel);
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(path / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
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
