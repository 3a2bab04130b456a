#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QThreadPool>
#include <QTimer>
#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/microtasks.h"
#include "bridge/microphone_use.h"
#include "build_config.h"
#include "shell/probes.h"
#include "shell/pulse_loop.h"

// After Qt: Xlib's macros (None, Bool, Status) clash with Qt's names.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

namespace tomlet::shell {

namespace {

using base::Error;
using base::Promise;

// A text rejection, as every native command's failure is.
Error failure(std::string text) { return Error::notAnObject(std::move(text)); }

// ---- Seconds since input

constexpr double kMsPerSecond = 1000.0;

// Runs on a pool thread with a connection of its own: the query is a round
// trip to the X server, which the main thread never waits for.
std::variant<double, std::string> readIdleSeconds() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return std::string("no X display to read the idle time from");
  std::variant<double, std::string> result = std::string("this X server has no MIT-SCREEN-SAVER");
  int eventBase = 0;
  int errorBase = 0;
  if (XScreenSaverQueryExtension(display, &eventBase, &errorBase)) {
    XScreenSaverInfo* info = XScreenSaverAllocInfo();
    if (info && XScreenSaverQueryInfo(display, DefaultRootWindow(display), info)) {
      result = static_cast<double>(info->idle) / kMsPerSecond;
    } else {
      result = std::string("XScreenSaverQueryInfo failed");
    }
    if (info) XFree(info);
  }
  XCloseDisplay(display);
  return result;
}

// ---- Screen kept awake

// Calls may not hold a check of the nudge scheduler for long.
constexpr int kDbusCallTimeoutMs = 3000;

constexpr char kDbusService[] = "org.freedesktop.DBus";
constexpr char kDbusPath[] = "/org/freedesktop/DBus";

// The reply to `message`, an error reply included; never rejects.
Promise<QDBusMessage> callAsync(QDBusConnection bus, QDBusMessage message) {
  Promise<QDBusMessage> reply;
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, kDbusCallTimeoutMs));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished,
                   [reply](QDBusPendingCallWatcher* finished) {
                     finished->deleteLater();
                     reply.resolve(finished->reply());
                   });
  return reply;
}

Error callFailed(const char* method, const QDBusMessage& reply) {
  return failure(std::string(method) + " failed: " + reply.errorName().toStdString());
}

// A reply with the wrong shape fails like a call the bus refused.
Error wrongSignature(const char* method) {
  return failure(std::string(method) + " failed: org.freedesktop.DBus.Error.InvalidSignature");
}

Promise<bool> namePresent(QDBusConnection bus, QString name) {
  if (!bus.isConnected()) co_return false;
  auto message = QDBusMessage::createMethodCall(kDbusService, kDbusPath, kDbusService,
                                                QStringLiteral("NameHasOwner"));
  message << name;
  auto pending = callAsync(bus, message);
  const QDBusMessage reply = co_await pending;
  if (reply.type() != QDBusMessage::ReplyMessage) throw callFailed("NameHasOwner", reply);
  if (reply.signature() != QLatin1String("b")) throw wrongSignature("NameHasOwner");
  co_return reply.arguments().value(0).toBool();
}

// logind: a `block` inhibitor whose `what` (a colon-separated list) holds `idle`.
Promise<bool> logindInhibitsIdle(QDBusConnection bus) {
  auto present = namePresent(bus, QStringLiteral("org.freedesktop.login1"));
  if (!co_await present) co_return false;
  auto message = QDBusMessage::createMethodCall(
      QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
      QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("ListInhibitors"));
  auto pending = callAsync(bus, message);
  const QDBusMessage reply = co_await pending;
  if (reply.type() != QDBusMessage::ReplyMessage) throw callFailed("ListInhibitors", reply);
  if (reply.signature() != QLatin1String("a(ssssuu)")) throw wrongSignature("ListInhibitors");
  const auto list = reply.arguments().value(0).value<QDBusArgument>();
  bool inhibited = false;
  list.beginArray();
  while (!list.atEnd()) {
    QString what, who, why, mode;
    uint uid = 0;
    uint pid = 0;
    list.beginStructure();
    list >> what >> who >> why >> mode >> uid >> pid;
    list.endStructure();
    if (mode == QLatin1String("block") && what.split(QLatin1Char(':')).contains("idle")) {
      inhibited = true;
    }
  }
  list.endArray();
  co_return inhibited;
}

// A registry answering one boolean for an inhibition flag.
struct FlagRegistry {
  const char* service;
  const char* path;
  const char* interface;
  const char* method;
  uint flag;
};

// GNOME's session manager: inhibited from going idle (apps that inhibit
// through the screen saver or the portal land here on GNOME).
constexpr FlagRegistry kGnomeSession{"org.gnome.SessionManager", "/org/gnome/SessionManager",
                                     "org.gnome.SessionManager", "IsInhibited", 8};
// KDE's power-management policy agent: screen settings may not change.
constexpr FlagRegistry kKdePolicyAgent{
    "org.kde.Solid.PowerManagement.PolicyAgent", "/org/kde/Solid/PowerManagement/PolicyAgent",
    "org.kde.Solid.PowerManagement.PolicyAgent", "HasInhibition", 4};

Promise<bool> flagInhibited(QDBusConnection bus, FlagRegistry registry) {
  auto present = namePresent(bus, QString::fromLatin1(registry.service));
  if (!co_await present) co_return false;
  auto message = QDBusMessage::createMethodCall(
      QString::fromLatin1(registry.service), QString::fromLatin1(registry.path),
      QString::fromLatin1(registry.interface), QString::fromLatin1(registry.method));
  message << registry.flag;
  auto pending = callAsync(bus, message);
  const QDBusMessage reply = co_await pending;
  if (reply.type() != QDBusMessage::ReplyMessage) throw callFailed(registry.method, reply);
  if (reply.signature() != QLatin1String("b")) throw wrongSignature(registry.method);
  co_return reply.arguments().value(0).toBool();
}

// ---- Microphone in use

// A sound server that takes longer than this to list its streams has failed.
constexpr int kMicrophoneProbeLimitMs = 5000;

// One listing of the sound server's capture streams, on a connection of its
// own that lives only as long as the listing.
class MicrophoneQuery : public std::enable_shared_from_this<MicrophoneQuery> {
 public:
  Promise<bool> start() {
    self_ = shared_from_this();
    const std::string name(buildconfig::kProductName);
    const std::string id(buildconfig::kAppId);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, name.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ID, id.c_str());
    context_ = pa_context_new_with_proplist(loop_.api(), name.c_str(), props);
    pa_proplist_free(props);
    if (!context_) {
      finish(PA_ERR_INTERNAL);
      return answer_;
    }
    limit_.setSingleShot(true);
    QObject::connect(&limit_, &QTimer::timeout, [this] { finish(PA_ERR_TIMEOUT); });
    limit_.start(kMicrophoneProbeLimitMs);
    pa_context_set_state_callback(context_, &MicrophoneQuery::onState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      connectFailed();
    }
    return answer_;
  }

 private:
  static void onState(pa_context* context, void* self) {
    auto* query = static_cast<MicrophoneQuery*>(self);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        query->track(pa_context_get_source_info_list(context, &MicrophoneQuery::onSource, self));
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        query->connectFailed();
        break;
      default:
        break;
    }
  }

  static void onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* query = static_cast<MicrophoneQuery*>(self);
    if (eol < 0) return query->finish(pa_context_errno(query->context_));
    if (eol > 0) {
      query->track(pa_context_get_source_output_info_list(query->context_,
                                                          &MicrophoneQuery::onOutput, self));
      return;
    }
    if (info->monitor_of_sink != PA_INVALID_INDEX) query->monitors_.insert(info->index);
  }

  static void onOutput(pa_context*, const pa_source_output_info* info, int eol, void* self) {
    auto* query = static_cast<MicrophoneQuery*>(self);
    if (eol < 0) return query->finish(pa_context_errno(query->context_));
    if (eol > 0) return query->finish(PA_OK);
    const char* app = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_ID);
    const bridge::CaptureStream stream{
        query->monitors_.contains(info->source),
        info->corked != 0,
        info->client != PA_INVALID_INDEX,
        app ? app : "",
    };
    if (bridge::countsAsMicrophoneUse(stream)) query->inUse_ = true;
  }

  void track(pa_operation* operation) {
    if (!operation) return finish(pa_context_errno(context_));
    pa_operation_unref(operation);
  }

  // No server listening at all is a desktop without sound, not a failure.
  void connectFailed() {
    const int error = pa_context_errno(context_);
    if (error == PA_ERR_CONNECTIONREFUSED) {
      inUse_ = false;
      finish(PA_OK);
    } else {
      finish(error == PA_OK ? PA_ERR_CONNECTIONTERMINATED : error);
    }
  }

  void finish(int error) {
    if (done_) return;
    done_ = true;
    limit_.stop();
    if (error == PA_OK) {
      answer_.resolve(inUse_);
    } else {
      answer_.reject(failure("listing audio processes failed: " + std::to_string(error)));
    }
    // Not from inside PulseAudio's own callbacks: the connection goes once
    // this task ends. The microtask queue, unlike a posted Qt event, is
    // drained before the application object goes, so the query never dies
    // inside Qt's own clean-up (where its QObjects would deadlock).
    base::Microtasks::queue([self = std::move(self_)] { self->close(); });
  }

  void close() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  PulseLoop loop_;
  pa_context* context_ = nullptr;
  QTimer limit_;
  std::set<uint32_t> monitors_;
  bool inUse_ = false;
  bool done_ = false;
  Promise<bool> answer_;
  // Keeps the query alive until its connection is closed.
  std::shared_ptr<MicrophoneQuery> self_;
};

}  // namespace

ProbeBuses desktopBuses() { return {QDBusConnection::systemBus(), QDBusConnection::sessionBus()}; }

Probes::Probes(ProbeBuses buses) : buses_(std::move(buses)) {}

Promise<double> Probes::secondsSinceInput() const {
  Promise<double> answer;
  QThreadPool::globalInstance()->start([answer]() mutable {
    auto idle = readIdleSeconds();
    // Promises settle on the main thread only.
    QMetaObject::invokeMethod(
        qApp,
        [answer = std::move(answer), idle = std::move(idle)] {
          if (const auto* seconds = std::get_if<double>(&idle)) {
            answer.resolve(*seconds);
          } else {
            answer.reject(failure(std::get<std::string>(idle)));
          }
        },
        Qt::QueuedConnection);
  });
  return answer;
}

Promise<bool> Probes::screenKeptAwake() const {
  // The registries are asked together; one that says yes is enough, and a
  // failure counts only when no other registry said yes.
  std::vector<Promise<bool>> asks{
      logindInhibitsIdle(buses_.system),
      flagInhibited(buses_.session, kGnomeSession),
      flagInhibited(buses_.session, kKdePolicyAgent),
  };
  auto all = allSettled(std::move(asks));
  const auto answers = co_await all;
  for (const auto& answer : answers) {
    if (answer.ok() && answer.value()) co_return true;
  }
  for (const auto& answer : answers) {
    if (!answer.ok()) throw answer.error();
  }
  co_return false;
}

Promise<bool> Probes::microphoneInUse() const {
  auto query = std::make_shared<MicrophoneQuery>();
  return query->start();
}

Promise<void> Probes::letCursorChange() const { return Promise<void>::resolved(); }

}  // namespace tomlet::shell
