// The release host's signing key and minisign signatures. The key pair is
// made on first start: minisign.pub holds the public key as minisign writes
// it (an untrusted comment line, then base64 of "Ed" + key id + key), and
// minisign.key the secret key (unencrypted, private to the user).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tomlet::service {

struct SigningKey {
  std::array<unsigned char, 8> keyId{};
  std::array<unsigned char, 32> publicKey{};
  std::array<unsigned char, 64> secretKey{};
};

// Reads the pair from the data folder, making it when absent. Throws
// std::runtime_error for a damaged key file.
SigningKey ensureSigningKey(const std::filesystem::path& dataDir);

// The two-line public key text, as in minisign.pub.
std::string publicKeyText(const SigningKey& key);

// A minisign signature file (prehashed, "ED") of `bytes` with the given
// trusted comment.
std::string signMinisign(const SigningKey& key, std::string_view bytes,
                         std::string_view trustedComment);

}  // namespace tomlet::service
