// Opens pages in the learner's default browser, but only the pages the
// window may open; anything else is refused before the browser sees it.
#pragma once

#include <QUrl>
#include <string>
#include <vector>

#include "base/promise.h"
#include "shell/context.h"

namespace tomlet::shell {

// Whether `url` matches one of `rules`: same scheme, host and port, the path
// equal to the rule's (or under it for a rule ending in '/'), no user part,
// no fragment, and a query only where the rule allows one.
bool mayOpen(const std::vector<OpenRule>& rules, const QUrl& url);

class Opener {
 public:
  explicit Opener(std::vector<OpenRule> rules) : rules_(std::move(rules)) {}
  // Rejects with "OpenerRefused" for a page outside the window's list, and
  // "OpenerFailed" when the desktop cannot open it.
  base::Promise<void> open(const std::string& url) const;

 private:
  std::vector<OpenRule> rules_;
};

}  // namespace tomlet::shell
