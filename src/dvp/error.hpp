// The package library's one error type.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "support/io.hpp"
#include "support/zip.hpp"

namespace dvp {

enum class ErrorKind { Io, Zip, Json, Format, UntrustedKey, BadSignature, Tampered, Limit };

// A plain value: the kind plus its payload's own display text.
struct DvpError {
  ErrorKind kind;
  std::string text;

  static DvpError io(const support::IoError& e) { return {ErrorKind::Io, e.display()}; }
  static DvpError zip(std::string t) { return {ErrorKind::Zip, std::move(t)}; }
  static DvpError json(std::string t) { return {ErrorKind::Json, std::move(t)}; }
  static DvpError format(std::string t) { return {ErrorKind::Format, std::move(t)}; }
  static DvpError untrusted_key(std::string id) { return {ErrorKind::UntrustedKey, std::move(id)}; }
  static DvpError bad_signature() { return {ErrorKind::BadSignature, {}}; }
  static DvpError tampered(std::string path) { return {ErrorKind::Tampered, std::move(path)}; }
  static DvpError limit(std::string t) { return {ErrorKind::Limit, std::move(t)}; }
  // A failure of the ZIP layer: I/O stays I/O, a fault of the archive is Zip.
  static DvpError zip_failure(const support::zip::Failure& f);

  std::string display() const;
  // `prefix` followed by display(), built in one piece (a text may be as long as a package's
  // metadata).
  std::string display_after(std::string_view prefix) const;
};

template <class T>
using Result = std::expected<T, DvpError>;

}  // namespace dvp
