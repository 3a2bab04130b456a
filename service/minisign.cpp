/*
 * Makes or loads the release signing key and writes minisign public keys and signatures with
 * libsodium. ensureSigningKey reads minisign.key, a comment line then base64 of "Ed", the 8-byte
 * id and the 64-byte Ed25519 secret key, or makes a new pair; either way it rewrites minisign.pub.
 * publicKeyText and signMinisign then turn a SigningKey into the text formats minisign reads. main
 * calls sodium_init before any of this runs.
 */
#include "service/minisign.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tomlet::service {

namespace {

constexpr std::string_view kSecretComment =
    "untrusted comment: tomlet-local-service release signing key (unencrypted)";

std::string base64(const unsigned char* bytes, std::size_t size) {
  const int variant = sodium_base64_VARIANT_ORIGINAL;
  // sodium_base64_encoded_len counts the closing NUL, so the text is cut back to the encoded
  // characters after encoding.
  std::string text(sodium_base64_encoded_len(size, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, variant);
  text.resize(std::strlen(text.c_str()));
  return text;
}

std::string keyIdHex(const SigningKey& key) {
  // minisign prints the id as a little-endian 64-bit number in upper case.
  std::string text;
  char digits[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(digits, sizeof digits, "%02X", key.keyId[static_cast<std::size_t>(i)]);
    text += digits;
  }
  return text;
}

// The 077 umask around the open makes a newly created file readable and writable by its owner
// only; an existing file keeps its mode.
void writePrivate(const std::filesystem::path& path, const std::string& text) {
  ::umask(077);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ::umask(022);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

SigningKey ensureSigningKey(const std::filesystem::path& dataDir) {
  const auto secretPath = dataDir / "minisign.key";
  const auto publicPath = dataDir / "minisign.pub";
  SigningKey key;
  std::ifstream in(secretPath, std::ios::binary);
  if (in) {
    std::string comment;
    std::string line;
    std::getline(in, comment);
    std::getline(in, line);
    // 2 algorithm bytes, 8 key-id bytes and 64 secret-key bytes. A line that decodes to any other
    // size, or does not start with "Ed", is refused.
    unsigned char raw[2 + 8 + 64];
    std::size_t length = 0;
    if (sodium_base642bin(raw, sizeof raw, line.data(), line.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != sizeof raw || raw[0] != 'E' || raw[1] != 'd') {
      throw std::runtime_error("the signing key " + secretPath.string() +
                               " cannot be read; move it away to make a new one");
    }
    std::memcpy(key.keyId.data(), raw + 2, 8);
    std::memcpy(key.secretKey.data(), raw + 10, 64);
    // A libsodium Ed25519 secret key contains the public key, so the public half is taken from it
    // rather than stored in the file.
    crypto_sign_ed25519_sk_to_pk(key.publicKey.data(), key.secretKey.data());
  } else {
    randombytes_buf(key.keyId.data(), key.keyId.size());
    crypto_sign_keypair(key.publicKey.data(), key.secretKey.data());
    // A new key file in the same layout the reading branch expects. The raw secret bytes are wiped
    // once they are written.
    unsigned char raw[2 + 8 + 64] = {'E', 'd'};
    std::memcpy(raw + 2, key.keyId.data(), 8);
    std::memcpy(raw + 10, key.secretKey.data(), 64);
    writePrivate(secretPath, std::string(kSecretComment) + "\n" + base64(raw, sizeof raw) + "\n");
    sodium_memzero(raw, sizeof raw);
  }
  // The public file is written afresh each start, so it always matches.
  std::ofstream out(publicPath, std::ios::binary | std::ios::trunc);
  out << publicKeyText(key);
  if (!out) throw std::runtime_error("cannot write " + publicPath.string());
  return key;
}

std::string publicKeyText(const SigningKey& key) {
  unsigned char raw[2 + 8 + 32] = {'E', 'd'};
  std::memcpy(raw + 2, key.keyId.data(), 8);
  std::memcpy(raw + 10, key.publicKey.data(), 32);
  return "untrusted comment: minisign public key " + keyIdHex(key) + "\n" +
         base64(raw, sizeof raw) + "\n";
}

std::string signMinisign(const SigningKey& key, std::string_view bytes,
                         std::string_view trustedComment) {
  // Prehashed signing: the signed message is the 64-byte BLAKE2b hash of the bytes (the largest
  // generichash size), which the "ED" tag announces.
  unsigned char digest[crypto_generichash_BYTES_MAX];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), nullptr, 0);
  unsigned char signature[2 + 8 + 64] = {'E', 'D'};
  std::memcpy(signature + 2, key.keyId.data(), 8);
  crypto_sign_detached(signature + 10, nullptr, digest, sizeof digest, key.secretKey.data());
  // The global signature covers the signature and the trusted comment.
  std::string global(reinterpret_cast<const char*>(signature + 10), 64);
  global.append(trustedComment);
  unsigned char globalSignature[64];
  crypto_sign_detached(globalSignature, nullptr,
                       reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                       key.secretKey.data());
  // Four lines: the untrusted comment, base64 of "ED" + key id + signature, the trusted comment,
  // and base64 of the global signature.
  return "untrusted comment: signature from tomlet-local-service secret key\n" +
         base64(signature, sizeof signature) + "\ntrusted comment: " + std::string(trustedComment) +
         "\n" + base64(globalSignature, sizeof globalSignature) + "\n";
}

}  // namespace tomlet::service
