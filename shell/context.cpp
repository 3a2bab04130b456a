/*
 * Builds the shell's fixed configuration: the specs of the two windows, the rules for the URLs
 * each role may open, the service URLs handed to the HTTP clients, and the paths of the
 * certificate and update key. createContext runs this build on a separate thread with an 8 MiB
 * stack and joins it. It exits the process with status 101 when that thread cannot start or the
 * build throws.
 */
#include "shell/context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "bridge/configuration.h"
#include "build_config.h"
#include "telemetry/dsn.h"

namespace tomlet::shell {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

QUrl urlOf(std::string_view text) {
  return QUrl(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

// A rule for every page under the prefix URL (which ends in '/'), whatever
// its query and fragment.
OpenRule pagesUnder(std::string_view prefix) {
  const QUrl url = urlOf(prefix);
  QString path = url.path();
  // The rule's path always ends in '/'; for example, /pay becomes /pay/.
  if (!path.endsWith('/')) path += '/';
  return {url, path, true, true};
}

OpenRule page(const QUrl& site, const QString& path) {
  QString base = site.path();
  while (base.endsWith('/')) base.chop(1);
  return {site, base + path, false};
}

// A configured path with a leading $XDG_DATA_HOME (or ~) resolved for this
// user: the local profile names the certificate the local service writes there.
QString resolvedPath(std::string_view configured) {
  QString path = QString::fromUtf8(configured.data(), static_cast<qsizetype>(configured.size()));
  const QString home = qEnvironmentVariable("HOME");
  if (path.startsWith(QLatin1String("$XDG_DATA_HOME/"))) {
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // An unset or relative XDG_DATA_HOME falls back to ~/.local/share, as the XDG base directory
    // spec requires.
    if (!data.startsWith('/')) data = home + QLatin1String("/.local/share");
    // Example: with XDG_DATA_HOME unset and HOME set to /home/u, $XDG_DATA_HOME/app/cert.pem
    // becomes /home/u/.local/share/app/cert.pem.
    path = data + path.mid(static_cast<qsizetype>(std::string_view("$XDG_DATA_HOME").size()));
  } else if (path.startsWith(QLatin1String("~/"))) {
    // mid(1) keeps the slash, so ~/k.pem becomes HOME followed by /k.pem.
    path = home + path.mid(1);
  }
  return path;
}

}  // namespace

ShellContext buildContext() {
  ShellContext context;
  WindowSpec main{bridge::WindowRole::main, "main", "Tomlet", 420, 680};
  main.decorations = true;
  WindowSpec pet{bridge::WindowRole::pet, "pet", "Tomlet", 220, 170};
  pet.decorations = false;
  pet.transparent = true;
  pet.alwaysOnTop = true;
  pet.allWorkspaces = true;
  pet.skipTaskbar = true;
  context.windows = {main, pet};

  const OpenRule checkout = pagesUnder(buildconfig::kCheckoutPages);
  const OpenRule billing = pagesUnder(buildconfig::kBillingPages);
  const QUrl site = urlOf(buildconfig::kSiteUrl);
  const QUrl auth = urlOf(buildconfig::kSupabaseUrl);
  QString authBase = auth.path();
  while (authBase.endsWith('/')) authBase.chop(1);
  context.opener.pet = {checkout, billing};
  context.opener.main = {checkout,
                         billing,
                         page(site, "/privacy"),
                         page(site, "/terms"),
                         page(site, "/fr/privacy"),
                         page(site, "/fr/terms"),
                         {auth, authBase + "/auth/v1/authorize", true}};

  for (std::string_view url :
       {buildconfig::kApiUrl, buildconfig::kSupabaseUrl, buildconfig::kUpdateFeedUrl}) {
    // Build settings left empty are skipped.
    if (!url.empty()) context.serviceUrls.emplace_back(url);
  }
  // Reports go to the DSN's envelope address, not to the DSN itself.
  if (auto dsn = telemetry::parseDsn(buildconfig::kSentryDsn)) {
    context.serviceUrls.push_back(dsn->envelopeUrl);
  }
  context.trustedCertificate = resolvedPath(buildconfig::kTrustedCert);
  context.updatePublicKey = resolvedPath(buildconfig::kUpdatePublicKey);
  return context;
}

namespace {

struct ContextJob {
  ShellContext context;
  bool panicked = false;
};

// Every exception is caught here, because one escaping a thread's function would terminate the
// process. The flag carries the failure back to createContext instead.
void* buildOnThread(void* argument) {
  auto* job = static_cast<ContextJob*>(argument);
  try {
    job->context = buildContext();
  } catch (...) {
    job->panicked = true;
  }
  return nullptr;
}

}  // namespace

ShellContext createContext() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_t thread;
  bool created = pthread_attr_init(&attributes) == 0 &&
                 pthread_attr_setstacksize(&attributes, kContextStackBytes) == 0 &&
                 pthread_create(&thread, &attributes, buildOnThread, &job) == 0;
  if (created) pthread_setname_np(thread, "context-create");
  pthread_attr_destroy(&attributes);
  if (!created) {
    // A fatal stop like a failed build: the same status, not an abort.
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  // job lives on this stack, so the thread must end before the function returns; joining also
  // makes the thread's writes to job visible here.
  pthread_join(thread, nullptr);
  if (job.panicked) {
    std::fputs("the generated context panicked during creation\n", stderr);
    std::exit(101);
  }
  return job.context;
}

}  // namespace tomlet::shell
