#pragma once

// Owning pointers for OpenSSL's objects, each freed by its own function.
// Numbers are cleared as they are freed: they may hold secrets.

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <memory>

namespace pemberdax::crypto::openssl {

template <auto Free>
struct FreedBy {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using Pkey = std::unique_ptr<EVP_PKEY, FreedBy<&EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreedBy<&EVP_PKEY_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, FreedBy<&EVP_CIPHER_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, FreedBy<&EVP_MD_CTX_free>>;
using Mac = std::unique_ptr<EVP_MAC, FreedBy<&EVP_MAC_free>>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, FreedBy<&EVP_MAC_CTX_free>>;
using Bignum = std::unique_ptr<BIGNUM, FreedBy<&BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, FreedBy<&BN_CTX_free>>;
using MontCtx = std::unique_ptr<BN_MONT_CTX, FreedBy<&BN_MONT_CTX_free>>;

}  // namespace pemberdax::crypto::openssl
