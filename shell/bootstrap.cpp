/*
 * Starts one window's page. It reads the window's role and language and creates a WindowHost child
 * that owns the realm, HTTP client, error reporter, opener and updater. It then wires the bridge
 * dependencies and mounts the root view for the role into the app container. The host's destructor
 * closes the realm and deletes the root. reloadWindow finds the host by its object name and
 * deletes it, which tears down the old page, then bootstraps the window again in a queued task.
 */
#include "shell/bootstrap.h"

#include <QLayout>
#include <QLocale>
#include <QPointer>

#include "account/views/main_window_root.h"
#include "companion/views/pet_window.h"
#include "shell/event_loop.h"
#include "shell/http_fetcher.h"
#include "shell/log.h"
#include "shell/opener.h"
#include "shell/updater.h"
#include "shell/window_env.h"
#include "shell/window_ops.h"
#include "telemetry/error_hooks.h"
#include "telemetry/error_reporter.h"

namespace tomlet::shell {

namespace {

constexpr std::string_view kEnvironment = "production";
// The style sheets select on this property.
constexpr const char* kWindowProperty = "window";

// Qt's UI language tags, in order of preference, turned into std::strings for chooseLanguage.
std::vector<std::string> systemLanguages() {
  std::vector<std::string> languages;
  for (const QString& tag : QLocale::system().uiLanguages()) languages.push_back(tag.toStdString());
  return languages;
}

// What lives as long as the window's page does: its realm, HTTP client,
// reporter and root view.
class WindowHost : public QObject {
 public:
  static constexpr const char* kName = "windowHost";

  // The host is parented to the window, so it is destroyed with the window or when reloadWindow
  // deletes it.
  WindowHost(QWidget* window, const ShellContext& context)
      : QObject(window),
        realm(std::make_shared<base::Realm>()),
        fetcher(context.serviceUrls, context.trustedCertificate.toStdString()) {
    // reloadWindow finds this host among the window's direct children by this name.
    setObjectName(kName);
  }
  // The page's callbacks may outlive it in timers, listeners, the tray and
  // pending promises; the closed realm keeps them from running.
  ~WindowHost() override {
    realm->close();
    // root is a QPointer, so a root already destroyed elsewhere reads as null here and the delete
    // does nothing.
    delete root;
  }

  std::shared_ptr<base::Realm> realm;
  QPointer<QWidget> root;
  HttpFetcher fetcher;
  std::unique_ptr<telemetry::ErrorReporter> reporter;
  std::unique_ptr<Opener> opener;
  std::unique_ptr<Updater> updater;
};

}  // namespace

void bootstrapWindow(QWidget* window, SharedShell& shared) {
  auto* app = window->findChild<QWidget*>(kAppContainerName, Qt::FindDirectChildrenOnly);
  if (!app) {
    throw base::Error("NoAppElement", "index.html has no #app element");
  }
  WindowEnv env;
  env.role = bridge::roleFromLabel(labelOf(window).toStdString());
  const QString role = QString::fromUtf8(bridge::labelOf(env.role).data());
  // The role is set on both the window and the app container, so the style sheets can select on
  // either.
  window->setProperty(kWindowProperty, role);
  app->setProperty(kWindowProperty, role);

  // The stored choice, if there is one, goes to chooseLanguage together with the system languages.
  std::optional<std::string> stored = shared.store->get(i18n::kLanguageKey);
  env.language = i18n::chooseLanguage(systemLanguages(), stored);
  env.strings = &i18n::stringsFor(env.language);
  const QLocale locale(QString::fromUtf8(i18n::code(env.language).data()));
  window->setLocale(locale);

  env.configuration = bridge::readConfiguration(bridge::builtInValues());

  auto* host = new WindowHost(window, shared.context);
  shared.app.setRealm(window, host->realm);
  base::RealmScope scope(host->realm);

  env.store = shared.store;
  env.loop = qtLoopPorts();
  env.fetcher = host->fetcher.port();
  telemetry::ReporterPorts ports;
  ports.fetcher = env.fetcher;
  ports.today = env.loop.today;
  ports.console = [](std::string_view what, std::string_view reason) {
    logLine(std::string(what) + " " + std::string(reason));
  };
  host->reporter = std::make_unique<telemetry::ErrorReporter>(
      telemetry::ReporterSettings{env.configuration.sentryDsn, role.toStdString(),
                                  bridge::releaseName(), std::string(kEnvironment)},
      std::move(ports));
  env.report = host->reporter->port();
  // The hooks send through the reporter's port, so they are installed only once the reporter
  // exists.
  telemetry::installErrorHooks(*host->realm, env.report);

  host->opener = std::make_unique<Opener>(shared.context.opener.forRole(env.role));
  BridgeDeps deps;
  deps.windows = &shared.windows;
  deps.bus = &shared.bus;
  deps.opener = host->opener.get();
  deps.store = shared.store;
  // Without a relaunch, deps.restart stays unset.
  if (Relaunch* relaunch = shared.relaunch)
    deps.restart = [relaunch] { return relaunch->request(); };
  deps.invoke = [commands = &shared.commands](std::string name, nlohmann::json arguments) {
    return commands->invoke(std::move(name), std::move(arguments));
  };
  // The window is held through a QPointer, so a reload asked for after the window is gone does
  // nothing.
  deps.reload = [target = QPointer<QWidget>(window), &shared] {
    if (target) reloadWindow(target, shared);
  };
  deps.language = env.language;
  deps.strings = env.strings;
  // Only the pet window updates the app, and only in builds that update.
  if (env.role == bridge::WindowRole::pet && env.configuration.updates) {
    UpdaterSettings settings = builtInUpdaterSettings();
    settings.publicKey = shared.context.updatePublicKey.toStdString();
    host->updater =
        std::make_unique<Updater>(settings, shared.context.trustedCertificate.toStdString());
    deps.checkForUpdate = host->updater->port();
  } else if (env.role == bridge::WindowRole::pet) {
    // A build that does not update never has an update to offer.
    deps.checkForUpdate = [] {
      return base::Promise<std::optional<bridge::UpdateOffer>>::resolved(std::nullopt);
    };
  }
  // Any role other than pet gets the main root, whose deps never receive a checkForUpdate.
  if (env.role == bridge::WindowRole::pet) {
    host->root = new companion::PetWindow(env, petShell(deps), app);
  } else {
    host->root = new account::MainWindowRoot(env, mainShell(deps), app);
  }
  app->layout()->addWidget(host->root);
}

void reloadWindow(QWidget* window, SharedShell& shared) {
  // A task of its own: the page asking for it is still running its own code.
  QMetaObject::invokeMethod(
      window,
      [target = QPointer<QWidget>(window), &shared] {
        // The window may have been destroyed before this queued task ran.
        if (!target) return;
        // Deleting the host closes the old realm and deletes the old root before the new page is
        // built. When no host is found, deleting null does nothing.
        delete target->findChild<QObject*>(WindowHost::kName, Qt::FindDirectChildrenOnly);
        try {
          bootstrapWindow(target, shared);
        } catch (const base::Error& error) {
          logLine("the " + labelOf(target).toStdString() +
                  " window did not start again: " + error.message());
        }
      },
      Qt::QueuedConnection);
}

}  // namespace tomlet::shell
