// Test-side package crafting: signs what a test chooses and writes it as a ZIP archive,
// either through the project's writer, through Python's zipfile (for entries our writer
// refuses) or by patching the bytes of an archive afterwards. Header-only, so unit and
// end-to-end tests can share it.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common.hpp"
#include "dvp/format.hpp"
#include "dvp/hash.hpp"
#include "dvp/sign.hpp"
#include "support/json.hpp"
#include "support/process.hpp"
#include "support/zip.hpp"

namespace pkgfx {

// One archive entry: `data`, or `zeros` zero bytes when that is non-zero (so a test can
// describe hundreds of MiB without holding them).
struct File {
  std::string path;
  std::string data;
  std::uint64_t zeros = 0;

  std::uint64_t size() const { return zeros ? zeros : data.size(); }
};

// Calls `sink` with the entry's bytes in chunks of at most 64 KiB.
template <class Sink>
void for_each_chunk(const File& f, Sink&& sink) {
  if (!f.zeros) {
    sink(std::string_view(f.data));
    return;
  }
  static const std::string kZeros(65536, '\0');
  for (std::uint64_t left = f.zeros; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kZeros.size()));
    sink(std::string_view(kZeros.data(), n));
    left -= n;
  }
}

inline std::string sha256_of(const File& f) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  for_each_chunk(f, [&](std::string_view b) { EVP_DigestUpdate(ctx, b.data(), b.size()); });
  std::array<unsigned char, 32> d{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, d.data(), &len);
  EVP_MD_CTX_free(ctx);
  return dvp::to_hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

struct Signer {
  dvp::SigningKey key;

  static Signer generate() {
    auto k = dvp::generate_signing_key();
    if (!k) throw std::runtime_error("key generation failed: " + k.error().display());
    return Signer{*k};
  }
  std::string key_id() const { return dvp::key_id_of(key.public_key); }
  std::string pubkey() const { return dvp::encode_pubkey(key.public_key); }

  // A public key file as keygen writes it.
  std::string pub_json(const std::string& name = "") const {
    support::json::Object o{{"key_id", key_id()}, {"algorithm", "ed25519"},
                            {"secret", false},    {"pubkey", pubkey()},
                            {"name", name},       {"created_at", std::int64_t{0}}};
    return support::json::write_pretty(support::json::Value(std::move(o)));
  }
};

// Recomputes the block's signature over its own manifest digest and rows.
inline void resign(dvp::SignatureBlock& block, const Signer& signer) {
  block.signature =
      dvp::sign_payload(signer.key, dvp::canonical_payload(block.manifest_sha256, block.files));
}

// The block a correct writer would make for `manifest` and `files`.
inline dvp::SignatureBlock sign(const Signer& signer, std::string_view manifest,
                                const std::vector<File>& files) {
  dvp::SignatureBlock b;
  b.algorithm = "ed25519";
  b.key_id = signer.key_id();
  b.pubkey = signer.pubkey();
  b.signed_at = 1718000000;
  b.manifest_sha256 = dvp::sha256_hex(manifest);
  for (const auto& f : files) b.files.push_back({f.path, sha256_of(f)});
  std::sort(b.files.begin(), b.files.end(),
            [](const dvp::FileHash& x, const dvp::FileHash& y) { return x.path < y.path; });
  resign(b, signer);
  return b;
}

// Entries in the writer's order: manifest.json, the files as given, signature.json.
inline std::vector<File> layout(std::string_view manifest, const std::vector<File>& files,
                                const dvp::SignatureBlock& block) {
  std::vector<File> out;
  out.push_back({"manifest.json", std::string(manifest)});
  out.insert(out.end(), files.begin(), files.end());
  out.push_back({"signature.json", block.to_json()});
  return out;
}

// Writes the entries with the project's ZIP writer (DEFLATE, one fixed layout).
inline void write_zip(const std::string& path, const std::vector<File>& entries) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  support::zip::Writer w(fd);
  for (const auto& e : entries) {
    if (auto s = w.start_entry(e.path); !s)
      throw std::runtime_error("start_entry " + e.path + ": " + support::zip::display(s.error()));
    for_each_chunk(e, [&](std::string_view b) {
      if (auto r = w.write(b); !r) throw std::runtime_error("write " + e.path);
    });
  }
  if (auto f = w.finish(); !f)
    throw std::runtime_error("finish: " + support::zip::display(f.error()));
}

// A complete, correctly signed package.
inline dvp::SignatureBlock write_package(const std::string& path, const Signer& signer,
                                         std::string_view manifest,
                                         const std::vector<File>& files) {
  auto block = sign(signer, manifest, files);
  write_zip(path, layout(manifest, files, block));
  return block;
}

inline support::ProcessResult python(const std::string& script,
                                     const std::vector<std::string>& args,
                                     const std::string& cwd = {}) {
  std::vector<std::string> all{"-W", "ignore", "-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return support::run_process("python3", all, cwd);
}

// Entry for Python's zipfile, which writes what our writer refuses: duplicate names,
// directory entries, stored data.
struct PyEntry {
  std::string name;
  std::string data;
  bool deflate = true;
};

inline void write_zip_python(const std::string& path, const std::vector<PyEntry>& entries) {
  std::string list;
  for (const auto& e : entries) {
    list += "(bytes.fromhex('" + dvp::to_hex(e.name) + "').decode('utf-8'),bytes.fromhex('" +
            dvp::to_hex(e.data) + "')," + (e.deflate ? "True" : "False") + "),";
  }
  const std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "for name, data, deflate in [" +
      list +
      "]:\n"
      "    info = zipfile.ZipInfo(name, (1980, 1, 1, 0, 0, 0))\n"
      "    info.compress_type = zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED\n"
      // A directory as writestr makes one from a name; a bare ZipInfo would give it 0600.
      "    if name.endswith('/'): info.external_attr = (0o40775 << 16) | 0x10\n"
      "    z.writestr(info, data)\n"
      "z.close()\n";
  // Through a file: one argument of a large listing would pass the kernel's limit.
  const std::string script_path = path + ".py";
  test::write_file(script_path, script);
  auto r = support::run_process("python3", {"-W", "ignore", script_path, path});
  ::unlink(script_path.c_str());
  if (!r.success()) throw std::runtime_error("python zipfile failed: " + r.err);
}

inline std::vector<PyEntry> to_py(const std::vector<File>& files) {
  std::vector<PyEntry> out;
  for (const auto& f : files) out.push_back({f.path, f.data, true});
  return out;
}

}  // namespace pkgfx
