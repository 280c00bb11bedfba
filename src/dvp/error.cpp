/*
 * Sorts ZIP layer failures into I/O or archive errors, and renders the library's errors as text.
 * Rendering looks up the kind's fixed wording and puts the stored text after it, behind a caller's
 * prefix if there is one.
 */
#include "dvp/error.hpp"

namespace dvp {

DvpError zip_failure(const support::zip::Failure& f) {
  if (const auto* os = std::get_if<support::IoError>(&f)) return io_error(*os);
  const auto* archive = std::get_if<support::zip::ZipError>(&f);
  // A failure holding neither alternative becomes a Zip error with empty text.
  return DvpError::zip(archive != nullptr ? archive->text : std::string());
}

namespace {

std::string_view kind_prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Io:
      return "IO 错误: ";
    case ErrorKind::Zip:
      return "zip 包损坏: ";
    case ErrorKind::Json:
      return "JSON 解析失败: ";
    case ErrorKind::Format:
      return "包格式错误: ";
    case ErrorKind::UntrustedKey:
      return "签名者密钥不在信任库: ";
    case ErrorKind::BadSignature:
      return "签名校验失败";
    case ErrorKind::Tampered:
      return "文件被篡改: ";
    case ErrorKind::Limit:
      return "超出解包限制: ";
  }
  // A value outside the cases gets no wording, so only the stored text is shown.
  return {};
}

}  // namespace

std::string_view v0::version() {
  return DVP_VERSION;
}

std::string DvpError::display() const {
  return display_after({});
}

std::string DvpError::display_after(std::string_view prefix) const {
  const std::string_view head = kind_prefix(kind);
  // A bad signature shows no payload.
  const std::string_view tail = kind == ErrorKind::BadSignature ? std::string_view() : text;
  std::string out;
  // Sized for all three parts, so the appends do not reallocate.
  out.reserve(prefix.size() + head.size() + tail.size());
  out += prefix;
  out += head;
  out += tail;
  return out;
}

}  // namespace dvp
