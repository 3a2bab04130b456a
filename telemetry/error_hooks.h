// The window's last line of defence: errors that escape every handler
// (exceptions out of a task, rejections nobody awaited) are reported as
// `unhandled`.
#pragma once

#include "base/microtasks.h"
#include "telemetry/report_codes.h"

namespace tomlet::telemetry {

void installErrorHooks(base::Realm& window, Report report);

}  // namespace tomlet::telemetry
