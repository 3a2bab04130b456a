/*
 * Reads minisign public keys and signatures, given as their text or as base64 of that text, into
 * fixed-size byte fields. It also hashes a release archive with libsodium's generic hash at its
 * largest 64-byte output. verifyRelease then checks the key id and the prehashed "ED" algorithm.
 * It checks the signature over that digest, the global signature over signature plus trusted
 * comment, and the signed version against the announced one. Parse failures throw kBadPublicKey or
 * kBadSignature errors, and failed checks throw kSignatureRefused.
 */
#include "bridge/minisign.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/error.h"

namespace tomlet::bridge {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kVersionField = "version:";
// 2 algorithm bytes, an 8-byte key id and a 32-byte Ed25519 public key, 42 in all.
constexpr std::size_t kKeyLineBytes = 2 + 8 + 32;
// The same layout with a 64-byte signature instead of the key: 74 bytes.
constexpr std::size_t kSignatureLineBytes = 2 + 8 + 64;
constexpr std::size_t kGlobalSignatureBytes = 64;

// Called at the start of each entry point, so no separate set-up step is needed.
void startSodium() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

std::string_view trimmed(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::vector<std::uint8_t>> fromBase64(std::string_view text) {
  startSodium();
  // Four base64 characters give at most three bytes; for example, 56 characters get room for 43.
  std::vector<std::uint8_t> bytes(text.size() * 3 / 4 + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  // The end check rejects input the decoder stopped short of, such as a stray character, since no
  // characters are set to be ignored.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

// The lines of a file, each without its line end; a last empty line (after
// the final line feed) is dropped.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\nb\n" gives "a" and "b", and "a\n\nb" keeps its empty middle line; empty text gives no
  // lines.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps, so a text shorter than the prefix just compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

// A text given either as itself (it starts with the untrusted comment) or as
// its base64 encoding, as release feeds and settings often carry it.
std::optional<std::string> fileText(std::string_view given) {
  given = trimmed(given);
  // Raw text is recognised by its prefix; otherwise the decoded base64 must start with the same
  // prefix, or nullopt is returned.
  if (startsWith(given, kUntrustedPrefix)) return std::string(given);
  if (auto decoded = fromBase64(given)) {
    std::string text(decoded->begin(), decoded->end());
    if (startsWith(text, kUntrustedPrefix)) return text;
  }
  return std::nullopt;
}

MinisignKey keyFromLine(std::string_view line) {
  const auto bytes = fromBase64(trimmed(line));
  if (!bytes || bytes->size() != kKeyLineBytes) {
    throw base::Error(std::string(kBadPublicKey),
                      "the update key's key line is not a minisign key");
  }
  // These two bytes are the key's algorithm mark; the id and key follow at offsets 2 and 10.
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    throw base::Error(std::string(kBadPublicKey), "the update key is not an Ed25519 minisign key");
  }
  MinisignKey key;
  std::copy_n(bytes->begin() + 2, key.keyId.size(), key.keyId.begin());
  std::copy_n(bytes->begin() + 2 + key.keyId.size(), key.key.size(), key.key.begin());
  return key;
}

std::string_view withoutLeadingVs(std::string_view version) {
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

// The trusted comment is split at tabs, and the first field starting with "version:" wins:
// "timestamp:1\tversion:v1.2" gives "v1.2".
std::optional<std::string_view> signedVersion(std::string_view trustedComment) {
  while (true) {
    const auto end = trustedComment.find('\t');
    const auto field = trustedComment.substr(0, end);
    if (startsWith(field, kVersionField)) return field.substr(kVersionField.size());
    if (end == std::string_view::npos) return std::nullopt;
    trustedComment.remove_prefix(end + 1);
  }
}

[[noreturn]] void refuse(std::string message) {
  throw base::Error(std::string(kSignatureRefused), std::move(message));
}

}  // namespace

MinisignKey parseMinisignKey(std::string_view text) {
  // A whole key file must have exactly two lines, the second being the key line; text that is not
  // a file is read as a bare base64 key line.
  if (const auto file = fileText(text)) {
    const auto lines = linesOf(*file);
    if (lines.size() != 2) {
      throw base::Error(std::string(kBadPublicKey),
                        "the update key file does not have its two lines");
    }
    return keyFromLine(lines[1]);
  }
  return keyFromLine(text);
}

MinisignSignature parseMinisignSignature(std::string_view text) {
  const auto bad = [](const std::string& what) {
    return base::Error(std::string(kBadSignature), "the release signature " + what);
  };
  const auto file = fileText(text);
  if (!file) throw bad("does not start with its untrusted comment");
  const auto lines = linesOf(*file);
  // Untrusted comment, signature line, trusted comment, global signature.
  if (lines.size() != 4) throw bad("does not have the four lines of a minisign signature");

  const auto signatureLine = fromBase64(trimmed(lines[1]));
  if (!signatureLine || signatureLine->size() != kSignatureLineBytes) {
    throw bad("line is not a minisign signature");
  }
  if (!startsWith(lines[2], kTrustedPrefix)) throw bad("has no trusted comment");
  const auto global = fromBase64(trimmed(lines[3]));
  if (!global || global->size() != kGlobalSignatureBytes) {
    throw bad("has no global signature");
  }

  MinisignSignature signature;
  auto at = signatureLine->begin();
  // The algorithm is only recorded here; verifyRelease decides whether it is accepted.
  signature.algorithm = {static_cast<char>(at[0]), static_cast<char>(at[1])};
  at += 2;
  std::copy_n(at, signature.keyId.size(), signature.keyId.begin());
  at += signature.keyId.size();
  std::copy_n(at, signature.signature.size(), signature.signature.begin());
  // The prefix is dropped, leaving exactly the text the global signature covers.
  signature.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), signature.globalSignature.size(), signature.globalSignature.begin());
  return signature;
}

std::string keyIdText(const MinisignKeyId& id) {
  // minisign reads the eight bytes as a little-endian number.
  std::string text;
  char digits[3];
  // Bytes run last to first, so 01 02 03 04 05 06 07 08 prints as "0807060504030201".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    // digits holds two hex digits and the terminator.
    std::snprintf(digits, sizeof digits, "%02X", *byte);
    text += digits;
  }
  return text;
}

ArchiveHash::ArchiveHash() : state_(std::make_unique<crypto_generichash_state>()) {
  startSodium();
  // No key and the largest output size; finish must use the same 64-byte size, which ArchiveDigest
  // is assumed to match.
  crypto_generichash_init(state_.get(), nullptr, 0, crypto_generichash_BYTES_MAX);
}

void ArchiveHash::update(std::string_view piece) {
  crypto_generichash_update(state_.get(), reinterpret_cast<const unsigned char*>(piece.data()),
                            piece.size());
}

ArchiveDigest ArchiveHash::finish() {
  ArchiveDigest digest{};
  crypto_generichash_final(state_.get(), digest.data(), digest.size());
  return digest;
}

ArchiveDigest digestOf(std::string_view archive) {
  ArchiveHash hash;
  hash.update(archive);
  return hash.finish();
}

void verifyRelease(const MinisignSignature& signature, const MinisignKey& key,
                   const ArchiveDigest& digest, std::string_view announcedVersion) {
  startSodium();
  // The key id is checked first, so a wrong key reports both ids rather than a bare verification
  // failure.
  if (signature.keyId != key.keyId) {
    refuse("the release is signed with key " + keyIdText(signature.keyId) +
           ", not with the update key " + keyIdText(key.keyId));
  }
  const std::string_view algorithm(signature.algorithm.data(), signature.algorithm.size());
  // "Ed" signs the raw archive; only "ED", whose signature covers the 64-byte digest, is accepted.
  if (algorithm == "Ed") {
    refuse("the release signature uses the legacy unhashed form, which is not accepted");
  }
  if (algorithm != "ED") refuse("the release signature uses an unknown algorithm");
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    refuse("the release archive does not match its signature");
  }

  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  std::vector<std::uint8_t> signedTogether(signature.signature.begin(), signature.signature.end());
  signedTogether.insert(signedTogether.end(), signature.trustedComment.begin(),
                        signature.trustedComment.end());
  if (crypto_sign_verify_detached(signature.globalSignature.data(), signedTogether.data(),
                                  signedTogether.size(), key.key.data()) != 0) {
    refuse("the release signature's trusted comment does not verify");
  }

  const auto version = signedVersion(signature.trustedComment);
  if (!version) refuse("the release signature's trusted comment names no version");
  // Leading v's are ignored on both sides, so a signed "v1.4.0" matches an announced "1.4.0".
  if (withoutLeadingVs(*version) != withoutLeadingVs(announcedVersion)) {
    refuse("the signed version " + std::string(*version) + " differs from the announced version " +
           std::string(announcedVersion));
  }
}

}  // namespace tomlet::bridge
