// The HTTP port on QNetworkAccessManager: answers as soon as the headers
// arrive and hands the body over piece by piece. Only the configured origins
// can be reached, redirects are never followed, and nothing is cached and no
// cookie is kept. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fetcher.h"

namespace tomlet::shell {

// "scheme://host:port" of an http or https URL, the port always written out;
// nullopt for anything else (other schemes, no host, user info in the URL).
std::optional<std::string> originOf(std::string_view url);

class HttpFetcher {
 public:
  // Requests may go only to the origins of `allowedUrls`. `trustedCertPath`, when not
  // empty, is a PEM file whose certificates are trusted in addition to the system's.
  explicit HttpFetcher(const std::vector<std::string>& allowedUrls,
                       std::string trustedCertPath = {});
  ~HttpFetcher();
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  base::Promise<base::FetchResponse> fetch(base::FetchRequest request);

  // The port for logic modules. Requests made through it after this fetcher is
  // gone reject with a NetworkError; exchanges under way when it goes do too.
  base::Fetcher port() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tomlet::shell
