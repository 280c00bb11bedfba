#include "dvp/error.hpp"

namespace dvp {

DvpError DvpError::zip_failure(const support::zip::Failure& f) {
  if (const auto* os = std::get_if<support::IoError>(&f)) return DvpError::io(*os);
  const auto* archive = std::get_if<support::zip::ZipError>(&f);
  return DvpError::zip(archive != nullptr ? archive->text : std::string());
}

std::string DvpError::display() const {
  switch (kind) {
    case ErrorKind::Io:
      return "IO 错误: " + text;
    case ErrorKind::Zip:
      return "zip 包损坏: " + text;
    case ErrorKind::Json:
      return "JSON 解析失败: " + text;
    case ErrorKind::Format:
      return "包格式错误: " + text;
    case ErrorKind::UntrustedKey:
      return "签名者密钥不在信任库: " + text;
    case ErrorKind::BadSignature:
      return "签名校验失败";
    case ErrorKind::Tampered:
      return "文件被篡改: " + text;
    case ErrorKind::Limit:
      return "超出解包限制: " + text;
  }
  return text;
}

}  // namespace dvp
