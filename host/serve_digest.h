// The digests the checks take, over OpenSSL's EVP: SHA-256 of files and
// bodies, MD5 of a part that carries Content-MD5 (serve_digest.cpp).
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "host/serve_checks.h"

namespace pallun::host::serve::evp {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Digest = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// Each throws std::runtime_error when OpenSSL fails.
Digest NewSha256();
void Update(EVP_MD_CTX* context, const unsigned char* data, std::size_t size);
std::array<unsigned char, 32> Final(EVP_MD_CTX* context);
Digest NewMd5();
Md5 FinalMd5(EVP_MD_CTX* context);
// Lower-case hex of a SHA-256.
std::string Hex(const std::array<unsigned char, 32>& digest);

}  // namespace pallun::host::serve::evp
