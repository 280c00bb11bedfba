// The deploying side: verify a package, and keep the trust store.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "cli/cli.hpp"
#include "dvp/format.hpp"
#include "dvp/trust.hpp"
#include "dvp/unpack.hpp"

namespace cli {

namespace {

constexpr std::string_view kDefaultDataDir = "./data";
constexpr std::string_view kDefaultLabel = "unnamed";
constexpr std::string_view kPubkeyFileLabel = "pubkey-file";

constexpr std::string_view kVerifyUsage =
    "用法: dravik-cli verify <包.dvp> [--data-dir <目录> | --pubkey <公钥.json>]";
constexpr std::string_view kTrustAddUsage =
    "用法: dravik-cli trust add <密钥.json> [--name <名称>] [--data-dir <目录>]";
constexpr std::string_view kTrustRemoveUsage =
    "用法: dravik-cli trust remove <key_id> [--data-dir <目录>]";

std::string data_dir_of(Args args) {
  return flag(args, "--data-dir").value_or(std::string(kDefaultDataDir));
}

// Shared by failures to lock and to load, so both read the same to the user.
std::string load_failed(const dvp::DvpError& e) {
  return fmt::format("信任库加载失败: {}", e.display());
}

CmdResult trust_add(Args rest) {
  auto key_path = positional(rest);
  if (!key_path) return std::unexpected(std::string(kTrustAddUsage));
  // The key is loaded before the lock is taken, so a bad key file fails without the store being
  // touched.
  auto key = load_key_file(*key_path, dvp::KeyUse::Verify);
  if (!key) return std::unexpected(key.error());
  std::string label;
  if (auto name = flag(rest, "--name")) {
    // A name given on the command line wins even when it is empty; only without --name does the
    // record's own name count, and then the default label.
    label = *name;
  } else {
    label = key->record.name.empty() ? std::string(kDefaultLabel) : key->record.name;
  }

  // Held from load to save, so concurrent adds to one store keep each other's keys.
  const std::string data_dir = data_dir_of(rest);
  // The lock object has to stay alive until save has returned. `true` asks for the store's
  // directory to be created, as the first add may find none.
  auto lock = dvp::TrustLock::acquire(dvp::trust_dir_of(data_dir), true);
  if (!lock) return std::unexpected(load_failed(lock.error()));
  auto store = dvp::TrustStore::load(data_dir);
  if (!store) return std::unexpected(load_failed(store.error()));
  (void)store->add(key->public_key, label);
  if (auto saved = store->save(); !saved)
    return std::unexpected(fmt::format("信任库保存失败: {}", saved.error().display()));
  return fmt::format("已授信 {}（{}）", key->record.key_id, label);
}

// Takes no lock, since it only loads the store and writes nothing back.
CmdResult trust_list(Args rest) {
  auto store = dvp::TrustStore::load(data_dir_of(rest));
  if (!store) return std::unexpected(load_failed(store.error()));
  // An empty store is a success with its own text, not a failure.
  if (store->keys.empty()) return std::string("信任库为空");
  std::string out = fmt::format("信任密钥 {} 个:", store->keys.size());
  for (const auto& k : store->keys) out += fmt::format("\n  {}  {}", k.key_id, k.name);
  return out;
}

CmdResult trust_remove(Args rest) {
  auto key_id = positional(rest);
  if (!key_id) return std::unexpected(std::string(kTrustRemoveUsage));
  const std::string data_dir = data_dir_of(rest);
  // Without `create`, removing from a store that does not exist creates nothing.
  auto lock = dvp::TrustLock::acquire(dvp::trust_dir_of(data_dir), false);
  if (!lock) return std::unexpected(load_failed(lock.error()));
  auto store = dvp::TrustStore::load(data_dir);
  if (!store) return std::unexpected(load_failed(store.error()));
  // An unknown key_id ends here, before save, so the store is not written when nothing was
  // removed.
  if (!store->remove(*key_id)) return std::unexpected(fmt::format("key_id 不存在: {}", *key_id));
  if (auto saved = store->save(); !saved)
    return std::unexpected(fmt::format("信任库保存失败: {}", saved.error().display()));
  return fmt::format("已移除 {}", *key_id);
}

}  // namespace

// Gives a single line for each kind: the list {a.so, b.so} becomes "a.so,b.so", and a map of linux
// to a.so and windows to a.dll becomes "linux=a.so windows=a.dll", in the map's own order.
std::string describe_entry(const dvp::EntrySpec& entry) {
  using Kind = dvp::EntrySpec::Kind;
  switch (entry.kind) {
    case Kind::Undeclared:
      return "（未声明，按平台后缀自动寻找）";
    case Kind::List: {
      std::string out;
      for (const auto& name : entry.list) {
        // The first element is told by its address, not its value, so a repeated name still gets
        // its comma: {a, a} gives "a,a".
        if (&name != &entry.list.front()) out += ',';
        out += name;
      }
      return out;
    }
    case Kind::PlatformMap: {
      std::string out;
      for (const auto& [platform, file] : entry.map) {
        // Each pair adds at least its '=', so the text is empty only before the first pair, even
        // if a platform or file name is empty.
        if (!out.empty()) out += ' ';
        out += fmt::format("{}={}", platform, file);
      }
      return out;
    }
  }
  // Reached only by a kind value outside the cases above; it gives an empty description.
  return {};
}

CmdResult cmd_verify(Args args) {
  auto package = positional(args);
  if (!package) return std::unexpected(std::string(kVerifyUsage));

  // Filled by one of two sources below, so that the check itself need not know which. With both
  // options given, --pubkey wins and --data-dir is ignored.
  dvp::TrustStore store;
  if (auto pubkey_path = flag(args, "--pubkey")) {
    // A one-key store that lives only for this command; the data directory is not read.
    auto key = load_key_file(*pubkey_path, dvp::KeyUse::Verify);
    if (!key) return std::unexpected(key.error());
    (void)store.add(key->public_key, std::string(kPubkeyFileLabel));
  } else {
    auto loaded = dvp::TrustStore::load(data_dir_of(args));
    if (!loaded) return std::unexpected(load_failed(loaded.error()));
    store = std::move(*loaded);
  }

  // With --out the checked files are installed there; the target must not exist, which is
  // known before the package is read.
  const std::optional<std::string> out = flag(args, "--out");
  // The signed files are not listed: the report does not show them.
  const dvp::Settings settings = settings_from_env();
  // Both calls give the same result type, so the report below serves either; without --out the
  // package goes through the temporary variant.
  auto verified = out ? dvp::install_package(*package, *out, store, {}, settings, false)
                      : dvp::verify_in_temp(*package, store, settings, false);
  // The prefix goes ahead of the kind's own text: a bad signature reads "验签失败: 签名校验失败".
  if (!verified) return std::unexpected(verified.error().display_after("验签失败: "));
  // Points into `verified`, which must outlive it.
  const dvp::DvpManifest* manifest = &verified->manifest;

  std::string report = fmt::format("验签通过: {} {}", manifest->name, manifest->version);
  if (manifest->min_framework)
    report += fmt::format("\n  最低框架版本: {}", *manifest->min_framework);
  report += fmt::format("\n  entry: {}", describe_entry(manifest->entry));
  if (out) report += fmt::format("\n  已解包到: {}", *out);
  return report;
}

CmdResult cmd_trust(std::string_view sub, Args rest) {
  if (sub == "add") return trust_add(rest);
  if (sub == "list") return trust_list(rest);
  if (sub == "remove") return trust_remove(rest);
  // A bare `trust` arrives here too, with an empty sub, and gets the help text.
  return std::unexpected(fmt::format("未知子命令: {}\n\n{}", sub, kHelpText));
}

}  // namespace cli
