#include "service/tls.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace tomlet::service {

namespace {

// Ten years of 365-day years; leap days are not counted.
constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;
constexpr const char* kSubjectName = "tomlet-local-service";
constexpr const char* kAltNames = "IP:127.0.0.1,DNS:localhost";

// One deleter type with an overload for each handle type, so every unique_ptr in this file can use
// it.
struct Deleters {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
  void operator()(std::FILE* file) const { std::fclose(file); }
};

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making the certificate failed: ") + what);
}

// A null database context is enough for these extensions; with the certificate as both issuer and
// subject, "hash" key identifiers resolve against this certificate itself.
void addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, Deleters> extension(
      X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(extension != nullptr && X509_add_ext(cert, extension.get(), -1) == 1, "extension");
}

std::unique_ptr<std::FILE, Deleters> openPrivate(const std::string& path) {
  // The key is private to the user from its first byte on.
  ::umask(077);
  std::unique_ptr<std::FILE, Deleters> file(std::fopen(path.c_str(), "w"));
  ::umask(022);
  if (!file) throw std::runtime_error("cannot write " + path);
  return file;
}

}  // namespace

TlsFiles ensureCertificate(const std::filesystem::path& dataDir) {
  TlsFiles files{(dataDir / "cert.pem").string(), (dataDir / "key.pem").string(), false};
  // If only one of the two files exists, both are made again and the existing one is overwritten.
  if (std::filesystem::exists(files.certificate) && std::filesystem::exists(files.privateKey)) {
    return files;
  }
  std::unique_ptr<EVP_PKEY, Deleters> key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  std::unique_ptr<X509, Deleters> cert(X509_new());
  check(cert != nullptr, "certificate");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // Clearing the top bit keeps the 128-bit serial positive, because an ASN.1 INTEGER whose high
  // bit is set reads as negative.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  check(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())),
        "serial");
  BN_free(number);
  // Dated one hour back so that a client whose clock runs slightly behind still accepts a
  // certificate made a moment ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(kSubjectName), -1, -1, 0);
  // The issuer is the subject name itself, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name);
  addExtension(cert.get(), NID_subject_alt_name, kAltNames);
  // A trust anchor of its own: clients that trust this one file accept it.
  addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  addExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  addExtension(cert.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  // The scoped blocks close each file before the next step, so both are flushed by the time
  // files.made is set.
  std::filesystem::create_directories(dataDir);
  {
    auto file = openPrivate(files.privateKey);
    check(PEM_write_PrivateKey(file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing the key");
  }
  {
    std::unique_ptr<std::FILE, Deleters> file(std::fopen(files.certificate.c_str(), "w"));
    if (!file) throw std::runtime_error("cannot write " + files.certificate);
    check(PEM_write_X509(file.get(), cert.get()) == 1, "writing the certificate");
  }
  files.made = true;
  return files;
}

}  // namespace tomlet::service
