// Verification of release signatures made with minisign: the public key and
// signature files, the BLAKE2b-512 prehash of an archive, and the checks in
// minisign's own order, ending with the version the trusted comment signs.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tomlet::bridge {

// Error names: a key or signature text that cannot be read, and a release
// that was read but does not verify.
inline constexpr std::string_view kBadPublicKey = "BadPublicKey";
inline constexpr std::string_view kBadSignature = "BadSignature";
inline constexpr std::string_view kSignatureRefused = "SignatureRefused";

using MinisignKeyId = std::array<std::uint8_t, 8>;
using ArchiveDigest = std::array<std::uint8_t, 64>;

struct MinisignKey {
  MinisignKeyId keyId{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<char, 2> algorithm{};  // "ED" prehashed, "Ed" legacy
  MinisignKeyId keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> globalSignature{};
};

// Reads a public key given as the two-line key file, as its key line alone, or
// as the base64 encoding of the two-line file. Throws kBadPublicKey.
MinisignKey parseMinisignKey(std::string_view text);

// Reads a signature given as the text of its four-line file or as the base64
// encoding of that text. Throws kBadSignature.
MinisignSignature parseMinisignSignature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits.
std::string keyIdText(const MinisignKeyId& id);

// BLAKE2b-512 of an archive, fed piece by piece as it arrives.
class ArchiveHash {
 public:
  ArchiveHash();
  void update(std::string_view piece);
  ArchiveDigest finish();

 private:
  // On the heap: the state must be 64-byte aligned, which a coroutine frame
  // holding this object does not promise.
  std::unique_ptr<crypto_generichash_state> state_;
};

ArchiveDigest digestOf(std::string_view archive);

// Accepts the archive whose digest is given only when, in this order: the
// signature names the key's id; it uses the prehashed algorithm (the legacy
// one is refused) and verifies over the digest; the global signature verifies
// over the signature and the trusted comment; and the trusted comment's
// `version:` field equals `announcedVersion` (leading "v"s ignored on both).
// Throws kSignatureRefused saying which check failed.
void verifyRelease(const MinisignSignature& signature, const MinisignKey& key,
                   const ArchiveDigest& digest, std::string_view announcedVersion);

}  // namespace tomlet::bridge
