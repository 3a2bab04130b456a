/*
 * Records in the shared store that set-up is done, and reports it by the key's presence alone, so
 * the stored "yes" is never read back.
 */
#include "account/setup_mark.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace tomlet::account {

SetupMark::SetupMark(std::shared_ptr<base::Store> store) : store_(std::move(store)) {
  if (!store_) throw std::invalid_argument("SetupMark needs a store");
}

bool SetupMark::isSetUp() const { return store_->get(kSetUpKey).has_value(); }

void SetupMark::markSetUp() { store_->set(std::string(kSetUpKey), "yes"); }

}  // namespace tomlet::account
