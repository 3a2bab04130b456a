// The probes against real servers: the X server's idle time, D-Bus
// registries played by python-dbusmock on private buses, and PulseAudio's
// capture streams. Run inside scripts/with-desktop.
#include "shell/probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAudioSource>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMediaDevices>
#include <QProcess>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "shell/native_commands.h"
#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

using ::testing::StartsWith;

// Ten seconds: the wait for daemons and mocks to start, and the settle timeout for every probe
// answer.
constexpr int kStartMs = 10000;

// Waits up to kStartMs, records a test failure if the promise has not settled, and returns the
// promise either way so callers can check ok().
template <class T>
base::Promise<T> settled(base::Promise<T> promise) {
  EXPECT_TRUE(support::waitFor(promise, kStartMs));
  return promise;
}

// Only DISPLAY is checked, so X-based tests skip without an X display.
bool haveDesktop() { return !qEnvironmentVariableIsEmpty("DISPLAY"); }

// ---- Seconds since input

TEST(SecondsSinceInput, ResetsOnInputAndGrowsWhileNothingHappens) {
  if (!haveDesktop()) GTEST_SKIP() << "needs scripts/with-desktop";
  // Two moves give fresh input, so the first reading must be under two seconds.
  ASSERT_EQ(QProcess::execute("xdotool", {"mousemove", "5", "5", "mousemove", "7", "9"}), 0);
  Probes probes;
  const auto first = settled(probes.secondsSinceInput());
  ASSERT_TRUE(first.ok());
  EXPECT_GE(first.value(), 0.0);
  EXPECT_LT(first.value(), 2.0);
  support::runFor(300);
  const auto later = settled(probes.secondsSinceInput());
  ASSERT_TRUE(later.ok());
  // After 300 ms with no input the idle time must have grown by at least 0.25 s, leaving room for
  // timer slack.
  EXPECT_GE(later.value() - first.value(), 0.25);
  // Fractional: milliseconds, not whole seconds.
  EXPECT_NE(later.value(), static_cast<double>(static_cast<long>(later.value())));
}

// ---- Screen kept awake

// A bus daemon of our own, with mocks on it; all stopped at the end.
class PrivateBus {
 public:
  // Starts a dbus-daemon with the session configuration that prints its address on stdout; if
  // nothing comes within kStartMs, address_ stays empty and ok() is false.
  explicit PrivateBus(const QString& connectionName) : name_(connectionName) {
    daemon_.start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"});
    if (daemon_.waitForReadyRead(kStartMs)) {
      address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
    }
  }
  // Mocks end first, then the connection and the daemon they were attached to.
  ~PrivateBus() {
    for (auto& mock : mocks_) {
      mock->terminate();
      mock->waitForFinished();
    }
    QDBusConnection::disconnectFromBus(name_);
    daemon_.terminate();
    daemon_.waitForFinished();
  }

  // connectToBus hands back the connection already open under name_, so every caller shares one
  // connection per bus.
  QDBusConnection connection() const { return QDBusConnection::connectToBus(address_, name_); }

  // Starts python-dbusmock with `arguments` and waits for `busName` to appear.
  bool startMock(const QStringList& arguments, const QString& busName, bool systemBus) {
    auto mock = std::make_unique<QProcess>();
    auto env = QProcessEnvironment::systemEnvironment();
    // The address variable for the chosen bus points the mock at this daemon, so it registers
    // there and not on a real bus.
    env.insert(systemBus ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS", address_);
    mock->setProcessEnvironment(env);
    mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The system's python carries dbusmock; another python3 may come first on PATH.
    mock->start("/usr/bin/python3", QStringList{"-m", "dbusmock"} + arguments);
    mocks_.push_back(std::move(mock));
    auto bus = connection();
    // Polls until busName is registered; interface() can be null while the connection is not yet
    // up.
    return support::waitUntil(
        [&] { return bus.interface() && bus.interface()->isServiceRegistered(busName).value(); },
        kStartMs);
  }

  // Replaces a mocked method's body (python, with `args` and `ret`).
  bool setMethod(const QString& service, const QString& path, const QString& interface,
                 const QString& method, const QString& in, const QString& out,
                 const QString& code) {
    // Calls dbusmock's AddMethod on the mocked object, which installs the method with the given in
    // and out signatures and python body.
    auto call =
        QDBusMessage::createMethodCall(service, path, "org.freedesktop.DBus.Mock", "AddMethod");
    call << interface << method << in << out << code;
    // True only when the mock answered with a normal reply.
    return connection().call(call).type() == QDBusMessage::ReplyMessage;
  }

  bool ok() const { return !address_.isEmpty(); }

 private:
  QString name_;
  QString address_;
  QProcess daemon_;
  std::vector<std::unique_ptr<QProcess>> mocks_;
};

const QString kLogind = "org.freedesktop.login1";
const QString kLogindPath = "/org/freedesktop/login1";
const QString kLogindManager = "org.freedesktop.login1.Manager";
const QString kGnome = "org.gnome.SessionManager";
const QString kGnomePath = "/org/gnome/SessionManager";
const QString kKde = "org.kde.Solid.PowerManagement.PolicyAgent";
const QString kKdePath = "/org/kde/Solid/PowerManagement/PolicyAgent";
// A python method body that raises AccessDenied, used to make a mocked method fail.
const QString kAccessDenied =
    "raise dbus.exceptions.DBusException('no', name='org.freedesktop.DBus.Error.AccessDenied')";

class ScreenKeptAwakeTest : public ::testing::Test {
 protected:
  // Both buses are made once for the whole suite, since each daemon takes a while to start; each
  // ask builds fresh Probes bound to them.
  static void SetUpTestSuite() {
    system_ = new PrivateBus("probe-test-system");
    session_ = new PrivateBus("probe-test-session");
  }
  static void TearDownTestSuite() {
    delete system_;
    delete session_;
  }
  void SetUp() override {
    if (!system_->ok() || !session_->ok()) GTEST_SKIP() << "no dbus-daemon";
  }

  // Probes receives the system connection first and the session connection second.
  Probes probes() const { return Probes({system_->connection(), session_->connection()}); }

  base::Promise<bool> ask() const { return settled(probes().screenKeptAwake()); }

  // Answers the reply, whose file descriptor holds the inhibitor: logind
  // drops an inhibitor when its descriptor is closed.
  static QDBusMessage inhibit(const QString& what, const QString& mode) {
    // Calls logind's Inhibit with the what and mode strings on the system bus; the reply carries
    // the inhibitor's descriptor.
    auto call = QDBusMessage::createMethodCall(kLogind, kLogindPath, kLogindManager, "Inhibit");
    call << what << QString("test") << QString("testing") << mode;
    auto reply = system_->connection().call(call);
    EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage);
    return reply;
  }

  static PrivateBus* system_;
  static PrivateBus* session_;
};

PrivateBus* ScreenKeptAwakeTest::system_ = nullptr;
PrivateBus* ScreenKeptAwakeTest::session_ = nullptr;

// One test walks the registries in turn: each mock joins the bus once.
TEST_F(ScreenKeptAwakeTest, EachRegistryIsAskedWhenPresent) {
  // Before any mock joins, both buses have no registry and the probe answers false, not an error.
  auto none = ask();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value()) << "no registry on either bus";

  ASSERT_TRUE(system_->startMock({"--template", "logind"}, kLogind, true));
  EXPECT_FALSE(ask().value());
  const auto sleep = inhibit("sleep", "block");
  const auto delay = inhibit("idle", "delay");
  // Neither a blocking sleep lock nor a delaying idle lock counts.
  EXPECT_FALSE(ask().value()) << "only a blocking idle inhibitor counts";
  {
    // A colon-separated list of kinds that includes idle, in block mode, so this one counts while
    // idle is in scope.
    const auto idle = inhibit("shutdown:idle", "block");
    EXPECT_TRUE(ask().value());
  }
  // idle has left scope and its descriptor is closed; the mock may take a moment to drop the
  // inhibitor, so this polls.
  EXPECT_TRUE(support::waitUntil([&] { return ask().ok() && !ask().value(); }))
      << "a released inhibitor no longer counts";

  // ListInhibitors failing with AccessDenied fails the whole probe, with the D-Bus error name in
  // the message.
  ASSERT_TRUE(system_->setMethod(kLogind, kLogindPath, kLogindManager, "ListInhibitors", "",
                                 "a(ssssuu)", kAccessDenied));
  auto failed = ask();
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().isObject());
  EXPECT_EQ(failed.error().message(),
            "ListInhibitors failed: org.freedesktop.DBus.Error.AccessDenied");
  // A string where a(ssssuu) is expected makes the call fail with InvalidSignature.
  ASSERT_TRUE(system_->setMethod(kLogind, kLogindPath, kLogindManager, "ListInhibitors", "", "s",
                                 "ret = 'not a list'"));
  EXPECT_EQ(ask().error().message(),
            "ListInhibitors failed: org.freedesktop.DBus.Error.InvalidSignature");
  // An empty inhibitor list makes logind say no for the rest of the test.
  ASSERT_TRUE(system_->setMethod(kLogind, kLogindPath, kLogindManager, "ListInhibitors", "",
                                 "a(ssssuu)", "ret = []"));
  EXPECT_FALSE(ask().value());

  // GNOME: inhibited from going idle is flag 8.
  ASSERT_TRUE(session_->startMock({kGnome, kGnomePath, kGnome}, kGnome, false));
  ASSERT_TRUE(
      session_->setMethod(kGnome, kGnomePath, kGnome, "IsInhibited", "u", "b", "ret = False"));
  EXPECT_FALSE(ask().value());
  // True only for flag 8, so a true answer shows the probe asked with that flag.
  ASSERT_TRUE(session_->setMethod(kGnome, kGnomePath, kGnome, "IsInhibited", "u", "b",
                                  "ret = args[0] == 8"));
  EXPECT_TRUE(ask().value());
  ASSERT_TRUE(
      session_->setMethod(kGnome, kGnomePath, kGnome, "IsInhibited", "u", "b", kAccessDenied));
  // With logind saying no and GNOME failing, the probe fails with GNOME's error.
  EXPECT_EQ(ask().error().message(), "IsInhibited failed: org.freedesktop.DBus.Error.AccessDenied");

  // KDE: screen settings held is flag 4; one registry saying yes outweighs
  // another one failing.
  ASSERT_TRUE(session_->startMock({kKde, kKdePath, kKde}, kKde, false));
  ASSERT_TRUE(
      session_->setMethod(kKde, kKdePath, kKde, "HasInhibition", "u", "b", "ret = args[0] == 4"));
  // KDE's yes wins over GNOME's failure.
  EXPECT_TRUE(ask().value());
  ASSERT_TRUE(session_->setMethod(kKde, kKdePath, kKde, "HasInhibition", "u", "b", "ret = False"));
  // Once KDE says no, GNOME's failure decides the answer again.
  EXPECT_EQ(ask().error().message(), "IsInhibited failed: org.freedesktop.DBus.Error.AccessDenied");
  ASSERT_TRUE(
      session_->setMethod(kGnome, kGnomePath, kGnome, "IsInhibited", "u", "b", "ret = False"));
  // Every registry now says no, so the probe answers false.
  EXPECT_FALSE(ask().value());
}

TEST(ScreenKeptAwake, NoBusAtAllMeansNothingInhibits) {
  // A connection never made to any bus; unreachable buses count as no inhibitor rather than an
  // error.
  const QDBusConnection nowhere("probe-test-no-bus");
  Probes probes({nowhere, nowhere});
  auto answer = settled(probes.screenKeptAwake());
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer.value());
}

// ---- Microphone in use

class MicrophoneInUseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PULSE_SERVER is set by scripts/with-desktop; without it there is no audio server to probe.
    if (qEnvironmentVariableIsEmpty("PULSE_SERVER")) GTEST_SKIP() << "needs scripts/with-desktop";
  }
  void TearDown() override {
    for (auto& recorder : recorders_) {
      recorder->kill();
      recorder->waitForFinished();
    }
  }

  // Each ask makes fresh Probes with default connections, so a changed PULSE_SERVER applies to the
  // next ask.
  static base::Promise<bool> ask() { return settled(Probes().microphoneInUse()); }

  // Waits until the probe gives `expected`: a new stream takes a moment to appear.
  static bool becomes(bool expected) {
    // Up to 50 tries, 100 ms apart, so about five seconds before giving up.
    for (int i = 0; i < 50; ++i) {
      auto answer = ask();
      if (answer.ok() && answer.value() == expected) return true;
      support::runFor(100);
    }
    return false;
  }

  void record(const QStringList& arguments) {
    auto recorder = std::make_unique<QProcess>();
    // parecord throws captured audio into /dev/null; arguments choose the device and extra stream
    // properties.
    recorder->start("parecord", arguments + QStringList{"/dev/null"});
    ASSERT_TRUE(recorder->waitForStarted());
    recorders_.push_back(std::move(recorder));
    // Let the stream reach the server before asking.
    support::runFor(500);
  }

  std::vector<std::unique_ptr<QProcess>> recorders_;
};

TEST_F(MicrophoneInUseTest, ARecordingFromAnInputCounts) {
  auto quiet = ask();
  ASSERT_TRUE(quiet.ok()) << quiet.error().message();
  EXPECT_FALSE(quiet.value());
  // TOMLET_TEST_SOURCE names the input source the desktop script provides.
  record({"--device=" + qEnvironmentVariable("TOMLET_TEST_SOURCE")});
  EXPECT_TRUE(becomes(true));
  recorders_.back()->kill();
  recorders_.back()->waitForFinished();
  EXPECT_TRUE(becomes(false));
}

TEST_F(MicrophoneInUseTest, OurOwnRecordingCounts) {
  // The app's own capture through QAudioSource must count too, not only other processes.
  QAudioFormat format;
  format.setSampleRate(48000);
  format.setChannelCount(1);
  format.setSampleFormat(QAudioFormat::Int16);
  QAudioSource source(QMediaDevices::defaultAudioInput(), format);
  ASSERT_TRUE(becomes(false));
  QIODevice* input = source.start();
  ASSERT_NE(input, nullptr);
  EXPECT_TRUE(becomes(true));
  source.stop();
  EXPECT_TRUE(becomes(false));
}

TEST_F(MicrophoneInUseTest, CapturesOfWhatPlaysAndLevelMetersDoNotCount) {
  // A capture of the test sink's monitor records what plays, and a capture tagged with
  // pavucontrol's application id reads a level meter; neither counts.
  record({"--device=" + qEnvironmentVariable("TOMLET_TEST_SINK") + ".monitor"});
  record({"--device=" + qEnvironmentVariable("TOMLET_TEST_SOURCE"),
          "--property=application.id=org.PulseAudio.pavucontrol"});
  ASSERT_EQ(recorders_.size(), 2u);
  // Asked five times, so a stream that shows up late would still turn an answer true.
  for (int i = 0; i < 5; ++i) {
    auto answer = ask();
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(answer.value());
  }
  // Both recorders are still running, so the false answers do not come from streams that already
  // ended.
  for (auto& recorder : recorders_) EXPECT_EQ(recorder->state(), QProcess::Running);
}

TEST_F(MicrophoneInUseTest, NoServerIsFalseAndABrokenServerIsAnError) {
  const QByteArray server = qgetenv("PULSE_SERVER");
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // A socket path where nothing listens: no server counts as no microphone in use, not an error.
  qputenv("PULSE_SERVER", "unix:" + dir.filePath("nobody-listens").toUtf8());
  auto none = ask();
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_FALSE(none.value());

  // Something listens, but hangs up at once.
  QLocalServer impostor;
  ASSERT_TRUE(impostor.listen(dir.filePath("impostor")));
  // Aborts each connection as it is accepted, so the client sees the server hang up.
  QObject::connect(&impostor, &QLocalServer::newConnection, [&] {
    while (auto* socket = impostor.nextPendingConnection()) socket->abort();
  });
  qputenv("PULSE_SERVER", "unix:" + dir.filePath("impostor").toUtf8());
  auto broken = ask();
  // The real server is restored before the asserts, so a failure here leaves later tests pointed
  // at the right server.
  qputenv("PULSE_SERVER", server);
  ASSERT_FALSE(broken.ok());
  EXPECT_FALSE(broken.error().isObject());
  EXPECT_THAT(broken.error().message(), StartsWith("listing audio processes failed: "));
}

TEST(ProbeCommands, AnswersAsJson) {
  // Both connections are named but connected to no bus, so screen_kept_awake answers false.
  NativeCommands commands(
      {}, Probes({QDBusConnection("probe-test-none"), QDBusConnection("probe-test-none")}));
  auto cursor = settled(commands.invoke("let_cursor_change", nullptr));
  ASSERT_TRUE(cursor.ok());
  EXPECT_TRUE(cursor.value().is_null());
  auto awake = settled(commands.invoke("screen_kept_awake", nullptr));
  ASSERT_TRUE(awake.ok());
  EXPECT_EQ(awake.value(), false);
  // Unknown names are refused with "command <name> not found".
  auto unknown = settled(commands.invoke("seconds_since_lunch", nullptr));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "command seconds_since_lunch not found");
  // seconds_since_input needs an X display, so it is checked only when one exists.
  if (haveDesktop()) {
    auto idle = settled(commands.invoke("seconds_since_input", nullptr));
    ASSERT_TRUE(idle.ok());
    EXPECT_TRUE(idle.value().is_number_float());
  }
}

}  // namespace
}  // namespace tomlet::shell
