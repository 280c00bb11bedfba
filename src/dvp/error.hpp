// The package library's one error type (declared with the public interface, which is this
// library's own) and how failures of the layers below become one.
#pragma once

#include "dvp/dvp.hpp"
#include "support/io.hpp"
#include "support/zip.hpp"

namespace dvp {

inline DvpError io_error(const support::IoError& e) {
  return {ErrorKind::Io, e.display()};
}
// A failure of the ZIP layer: I/O stays I/O, a fault of the archive is Zip.
DvpError zip_failure(const support::zip::Failure& f);

}  // namespace dvp
