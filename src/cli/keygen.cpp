// keygen, and the key files the commands read.
#include <fmt/format.h>

#include <cstdlib>

#include "cli/cli.hpp"
#include "dvp/keyfile.hpp"
#include "support/file.hpp"
#include "support/io.hpp"

namespace cli {

std::expected<dvp::ProvenKey, std::string> load_key_file(const std::string& path, dvp::KeyUse use) {
  auto key = dvp::read_key_file(path, use);
  // Moved out, as the error text is below, since the local result is not used again.
  if (key) return std::move(*key);
  // The reader's texts are the messages, bar the system's description of a failed read.
  if (key.error().kind == dvp::ErrorKind::Io)
    return std::unexpected(fmt::format("读取 {} 失败: {}", path, key.error().text));
  return std::unexpected(std::move(key.error().text));
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr ? t : "/tmp";
}

dvp::Settings settings_from_env() {
  dvp::Settings settings;
  // DRAVIK_WORKERS: a number from 1 to 64; anything else leaves the choice to the machine.
  if (const char* v = std::getenv("DRAVIK_WORKERS"); v != nullptr) {
    const std::string_view s(v);
    unsigned n = 0;
    // At most two characters: "08" gives 8, while "007" is refused for its length although its
    // value is in range.
    bool ok = !s.empty() && s.size() <= 2;
    for (char c : s) {
      if (c < '0' || c > '9') ok = false;
      // Runs for refused input too: unsigned arithmetic wraps without undefined behaviour, and n
      // is not used once ok is false.
      n = n * 10 + static_cast<unsigned>(c - '0');
    }
    // For "0" or "99" the assignment is skipped, and workers keeps the default that Settings gave
    // it.
    if (ok && n >= 1 && n <= 64) settings.workers = n;
  }
  settings.temp_dir = temp_dir();
  return settings;
}

CmdResult cmd_keygen(Args args) {
  std::string name = flag(args, "--name").value_or("default");
  std::string out = flag(args, "--out").value_or(".");
  // The directory comes before the key, so an unusable --out fails with no key generated.
  if (auto made = support::create_dir_all(out); !made)
    return std::unexpected(fmt::format("创建输出目录失败: {}", made.error().display()));
  auto key = dvp::generate_signing_key();
  if (!key) return std::unexpected(fmt::format("生成密钥失败: {}", key.error().display()));
  const dvp::KeyFileRecords records = dvp::key_file_records(*key, name, support::now_seconds());
  // Both paths are built from the signing record's key_id, which is also the one reported.
  const dvp::KeyFilePaths paths = dvp::key_file_paths(out, records.signing.key_id);
  if (auto w = dvp::write_key_file(paths.signing, records.signing); !w)
    return std::unexpected(fmt::format("写私钥文件失败: {}", w.error().text));
  // Written second: when this fails the command fails, with the signing file already written.
  if (auto w = dvp::write_key_file(paths.pub, records.pub); !w)
    return std::unexpected(fmt::format("写公钥文件失败: {}", w.error().text));
  return fmt::format("密钥已生成 key_id={}\n  私钥: {}（妥善保管，勿分发）\n  公钥: {}",
                     records.signing.key_id, paths.signing, paths.pub);
}

}  // namespace cli
