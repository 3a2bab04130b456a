/*
 * Claims the single instance over the D-Bus session bus. claim() exports this object's scriptable
 * Open slot at /Instance, then asks for the bus name with no queueing and no replacement. The
 * owner keeps both until destruction, and Open calls from later launches reach the stored
 * callback. A later launch uses handOver() instead, a blocking call to Open under the same name.
 * Each path that exports the object but does not gain the name unregisters it again.
 */
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

#include "shell/log.h"
#include "shell/single_instance.h"

namespace tomlet::shell {

namespace {

constexpr const char* kObjectPath = "/Instance";
constexpr const char* kInterface = "tomlet.Instance";
// A running instance that does not answer within this is stuck.
constexpr int kHandOverTimeoutMs = 10000;

}  // namespace

SingleInstance::SingleInstance(QString busName, QObject* parent)
    : QObject(parent), busName_(std::move(busName)) {}

SingleInstance::~SingleInstance() {
  if (owner_) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kObjectPath);
    bus.unregisterService(busName_);
  }
}

SingleInstance::Claim SingleInstance::claim(std::function<void(const QStringList&)> received) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    logLine("no session bus: later launches cannot hand their links to this one");
    return Claim::noBus;
  }
  received_ = std::move(received);
  // The object is in place before the name, so the first call finds it.
  if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots)) {
    logLine("cannot export the instance object: " + bus.lastError().message().toStdString());
    return Claim::noBus;
  }
  const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
      bus.interface()->registerService(busName_, QDBusConnectionInterface::DontQueueService,
                                       QDBusConnectionInterface::DontAllowReplacement);
  if (!reply.isValid()) {
    bus.unregisterObject(kObjectPath);
    logLine("cannot claim " + busName_.toStdString() + ": " +
            reply.error().message().toStdString());
    return Claim::noBus;
  }
  // A name already held by another connection comes back as a reply other than ServiceRegistered,
  // not as an error, because DontQueueService keeps this request out of the queue.
  if (reply.value() != QDBusConnectionInterface::ServiceRegistered) {
    bus.unregisterObject(kObjectPath);
    return Claim::another;
  }
  owner_ = true;
  return Claim::first;
}

bool SingleInstance::handOver(const QStringList& links) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(busName_, kObjectPath, kInterface, QStringLiteral("Open"));
  call << links;
  const QDBusMessage answer =
      QDBusConnection::sessionBus().call(call, QDBus::Block, kHandOverTimeoutMs);
  // Any error reply counts as not taken, including a timeout after kHandOverTimeoutMs and the case
  // where nobody owns the name.
  if (answer.type() == QDBusMessage::ErrorMessage) {
    logLine("the running Tomlet did not take the links: " + answer.errorMessage().toStdString());
    return false;
  }
  return true;
}

void SingleInstance::Open(const QStringList& links) {
  if (received_) received_(links);
}

}  // namespace tomlet::shell
