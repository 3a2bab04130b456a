// The PKCE challenge a sign-in sends for its verifier: base64url, without
// padding, of the verifier's SHA-256.
#pragma once

#include <sodium.h>

#include <string>

namespace tomlet::support {

inline std::string challengeOf(const std::string& verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()),
                     verifier.size());
  char text[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, digest, sizeof digest,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

}  // namespace tomlet::support
