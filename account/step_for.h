// Where a learner's record leads: the router both windows use, so that the
// pet comes only when the main window would rest at `signedIn`.
#pragma once

#include "account/onboarding_screen.h"
#include "voice/wire_records.h"

namespace tomlet::account {

// languages without a pair (even when entitled), then subscribe while not
// entitled, then setup until this computer is set up, then signedIn.
Step stepFor(const voice::Me& me, bool isSetUp);

}  // namespace tomlet::account
