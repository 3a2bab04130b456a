// Reading the error-report service's project address (the DSN): the public
// key that authenticates our envelopes and the URL they are posted to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tomlet::telemetry {

struct Dsn {
  std::string publicKey;
  std::string envelopeUrl;
  friend bool operator==(const Dsn&, const Dsn&) = default;
};

// The key and envelope URL of an `https` DSN with a user part and a numeric
// project id as its path; nullopt for anything else.
std::optional<Dsn> parseDsn(std::string_view dsn);

}  // namespace tomlet::telemetry
