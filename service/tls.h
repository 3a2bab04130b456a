// The service's TLS identity: a self-signed certificate for 127.0.0.1 and
// localhost with its private key, made on first start and kept in the data
// folder (cert.pem, key.pem). The app's default build trusts that cert.pem.
#pragma once

#include <filesystem>
#include <string>

namespace tomlet::service {

struct TlsFiles {
  std::string certificate;
  std::string privateKey;
  bool made = false;  // made by this start
};

// Makes the pair unless both files exist. Throws std::runtime_error.
TlsFiles ensureCertificate(const std::filesystem::path& dataDir);

}  // namespace tomlet::service
