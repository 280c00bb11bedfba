// Verifies a .dvp package against one public key file, in-process, with the dvp library.
//
//   verify-in-process <包.dvp> <公钥.pub.json>
//
// Prints what `dravik-cli verify --pubkey` prints, and exits 0 for a package signed by that
// key and intact, 1 otherwise.
#include <cstdio>
#include <cstdlib>
#include <dvp/dvp.hpp>
#include <string>

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "错误: %s\n", message.c_str());
  return 1;
}

std::string describe(const dvp::EntrySpec& entry) {
  std::string out;
  switch (entry.kind) {
    case dvp::EntrySpec::Kind::Undeclared:
      return "（未声明，按平台后缀自动寻找）";
    case dvp::EntrySpec::Kind::List:
      for (const auto& path : entry.list) out += (out.empty() ? "" : ",") + path;
      return out;
    case dvp::EntrySpec::Kind::PlatformMap:
      for (const auto& [platform, path] : entry.map)
        out += (out.empty() ? "" : " ") + platform + "=" + path;
      return out;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("用法: verify-in-process <包.dvp> <公钥.pub.json>");

  auto key = dvp::read_key_file(argv[2], dvp::KeyUse::Verify);
  if (!key) return fail("公钥文件无效: " + key.error().display());

  // A store held in memory only: this one key is trusted for this one check.
  dvp::TrustStore store;
  (void)store.add(key->public_key, key->record.name);

  // Unpacked where the command line would unpack it.
  dvp::Settings settings;
  if (const char* tmp = std::getenv("TMPDIR")) settings.temp_dir = tmp;
  auto verified = dvp::verify_package(argv[1], store, settings);
  if (!verified) return fail("验签失败: " + verified.error().display());
  const dvp::DvpManifest* manifest = &verified->manifest;

  std::string report = "验签通过: " + manifest->name + " " + manifest->version;
  if (manifest->min_framework) report += "\n  最低框架版本: " + *manifest->min_framework;
  report += "\n  entry: " + describe(manifest->entry);
  std::printf("%s\n", report.c_str());
  return 0;
}
