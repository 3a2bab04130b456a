/*
 * Checks a URL against a window's rules and passes allowed ones to the desktop's default handler
 * through QDesktopServices, rejecting with a named error otherwise.
 */
#include "shell/opener.h"

#include <QDesktopServices>

namespace tomlet::shell {

namespace {

QString originOf(const QUrl& url) {
  const int defaultPort = url.scheme() == "https" ? 443 : 80;
  return url.scheme() + "://" + url.host() + ":" + QString::number(url.port(defaultPort));
}

}  // namespace

bool mayOpen(const std::vector<OpenRule>& rules, const QUrl& url) {
  if (!url.isValid() || url.isRelative() || !url.userInfo().isEmpty()) return false;
  // Dot segments would let a path escape the prefix it matched.
  const QString path = url.path(QUrl::FullyEncoded);
  if (path.contains("/../") || path.endsWith("/..") || path.contains("/./")) return false;
  for (const auto& rule : rules) {
    if (originOf(url) != originOf(rule.origin)) continue;
    if (url.hasQuery() && !rule.anyQuery) continue;
    if (url.hasFragment() && !rule.anyFragment) continue;
    // A rule path ending in '/' is a prefix: /docs/ admits /docs/a but not /docs; any other rule
    // path must match exactly.
    const bool pathMatches =
        rule.path.endsWith('/') ? path.startsWith(rule.path) : path == rule.path;
    if (pathMatches) return true;
  }
  return false;
}

base::Promise<void> Opener::open(const std::string& url) const {
  // In StrictMode malformed input yields an invalid URL, which mayOpen refuses.
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!mayOpen(rules_, parsed)) {
    return base::Promise<void>::rejected(
        base::Error("OpenerRefused", "this window may not open " + parsed.host().toStdString()));
  }
  if (!QDesktopServices::openUrl(parsed)) {
    return base::Promise<void>::rejected(
        base::Error("OpenerFailed", "no browser opened " + parsed.host().toStdString()));
  }
  return base::Promise<void>::resolved();
}

}  // namespace tomlet::shell
