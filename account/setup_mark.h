// The mark that this computer has been set up (the microphone tried once),
// kept in the store both windows share. It is never removed: whoever signs in
// later on the same computer skips the set-up step.
#pragma once

#include <memory>
#include <string_view>

#include "base/store.h"

namespace tomlet::account {

inline constexpr std::string_view kSetUpKey = "set-up";

class SetupMark {
 public:
  explicit SetupMark(std::shared_ptr<base::Store> store);

  // The key exists, whatever its value.
  bool isSetUp() const;
  void markSetUp();

 private:
  std::shared_ptr<base::Store> store_;
};

}  // namespace tomlet::account
