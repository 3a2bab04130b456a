// The `storage` port kept in memory, for tests of modules that persist
// settings; `values` is open so a test can seed it and read it back.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/store.h"

namespace tomlet::fakes {

class MemoryStore : public base::Store {
 public:
  std::optional<std::string> get(std::string_view key) const override {
    auto found = values.find(std::string(key));
    if (found == values.end()) return std::nullopt;
    return found->second;
  }
  void set(std::string key, std::string value) override { values[key] = std::move(value); }
  void remove(std::string_view key) override { values.erase(std::string(key)); }

  std::map<std::string, std::string> values;
};

}  // namespace tomlet::fakes
