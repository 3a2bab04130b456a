/*
 * Hands each error the realm's unhandled hook receives to the report port, coded unhandled.
 */
#include "telemetry/error_hooks.h"

#include <utility>

namespace tomlet::telemetry {

void installErrorHooks(base::Realm& window, Report report) {
  window.onUnhandled = [report = std::move(report)](const base::Error& error) {
    report(error, kUnhandled);
  };
}

}  // namespace tomlet::telemetry
