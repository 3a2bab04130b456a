// The `storage` port: the persistent string key-value store both windows share
// (the language choice, snooze, the set-up mark, the stored sign-in). Writes
// never fail towards the caller; the shell keeps what it cannot persist for
// the rest of the run and logs why.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tomlet::base {

class Store {
 public:
  virtual ~Store() = default;

  virtual std::optional<std::string> get(std::string_view key) const = 0;
  virtual void set(std::string key, std::string value) = 0;
  virtual void remove(std::string_view key) = 0;
};

}  // namespace tomlet::base
