// Command-line layer: dispatch, option rules, commands. Returns texts; prints nothing.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dvp/dvp.hpp"

namespace cli {

// A report (success) or a finished failure message.
using CmdResult = std::expected<std::string, std::string>;
using Args = std::span<const std::string>;

extern const std::string_view kHelpText;

CmdResult run(const std::vector<std::string>& args);

// Value following the first exact occurrence of `name`, if any.
std::optional<std::string> flag(Args args, std::string_view name);
// First argument that does not begin with '-' (an empty argument counts).
std::optional<std::string> positional(Args args);
bool has_switch(Args args, std::string_view name);

// The temporary directory: TMPDIR when set (empty: the working directory), else /tmp.
std::string temp_dir();
// How the package library runs for this process: DRAVIK_WORKERS and TMPDIR.
dvp::Settings settings_from_env();
// A key file read and proven for its use; a finished message on failure.
std::expected<dvp::ProvenKey, std::string> load_key_file(const std::string& path, dvp::KeyUse use);

CmdResult cmd_keygen(Args args);
CmdResult cmd_build(Args args);
CmdResult cmd_build_cross(Args args);
CmdResult cmd_verify(Args args);
CmdResult cmd_trust(std::string_view sub, Args rest);
// One-line description of a manifest entry for the verify report.
std::string describe_entry(const dvp::EntrySpec& entry);

// Package path of the first file below `dir` that is a private key: the file at `key_path`
// itself (same device and inode, whatever its name), or a regular file whose name ends in
// ".signing.json" in any case.
std::optional<std::string> private_key_in(const std::string& dir, const std::string& key_path);
// The packing failure that refuses such a directory.
std::string private_key_message(std::string_view package_path);

// Copies a tree (links followed, permission bits kept); a finished message on failure.
std::expected<void, std::string> copy_dir(const std::string& src, const std::string& dst);
// Native libraries (.so, .dylib, .dll in any case) below `dir`, in path order.
std::vector<std::string> native_binaries(const std::string& dir);

}  // namespace cli
