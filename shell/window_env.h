// What the start-up hands every window root besides its shell operations:
// the interface language and its strings, the shared store, the loop, the
// window's own HTTP client and error reporter, and the build configuration.
#pragma once

#include <memory>

#include "base/fetcher.h"
#include "base/loop.h"
#include "base/store.h"
#include "bridge/configuration.h"
#include "bridge/window_role.h"
#include "i18n/language.h"
#include "i18n/strings.h"
#include "telemetry/report_codes.h"

namespace tomlet::shell {

struct WindowEnv {
  bridge::WindowRole role = bridge::WindowRole::main;
  i18n::Language language = i18n::Language::en;
  const i18n::Strings* strings = nullptr;
  std::shared_ptr<base::Store> store;
  base::LoopPorts loop;
  base::Fetcher fetcher;
  bridge::Configuration configuration;
  telemetry::Report report;
};

}  // namespace tomlet::shell
