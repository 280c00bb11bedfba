// Owning handles for the OpenSSL objects the package library uses.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace dvp {

template <class T, void (*Free)(T*)>
struct OsslFree {
  void operator()(T* p) const { Free(p); }
};

using MdCtx = std::unique_ptr<EVP_MD_CTX, OsslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, OsslFree<EVP_PKEY, EVP_PKEY_free>>;
using Bn = std::unique_ptr<BIGNUM, OsslFree<BIGNUM, BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, OsslFree<BN_CTX, BN_CTX_free>>;

}  // namespace dvp
