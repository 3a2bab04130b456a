// The running-instance name as other programs on the session bus see it: held,
// given up for a restart, and taken back with the same receiver of links.
#include "shell/single_instance.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>

#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

const QString kName = QStringLiteral("org.example.TomletInstanceTest");

// Runs a program without blocking the loop that answers the bus; its exit code.
int run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  support::waitUntil([&] { return process.state() == QProcess::NotRunning; }, 10000);
  return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Whether another process can become the owner of the name (it lets go as it ends).
bool anotherCanTakeIt() {
  return run("/usr/bin/python3",
             {"-c",
              "import dbus, sys\n"
              "reply = dbus.SessionBus().request_name(sys.argv[1], "
              "dbus.bus.NAME_FLAG_DO_NOT_QUEUE)\n"
              "sys.exit(0 if reply == dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER else 1)",
              kName}) == 0;
}

TEST(SingleInstanceTest, ARestartGivesTheNameUpAndAFailedOneTakesItBack) {
  if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs a session bus";
  std::vector<QStringList> received;
  SingleInstance instance(kName);
  ASSERT_EQ(instance.claim([&](const QStringList& links) { received.push_back(links); }),
            SingleInstance::Claim::first);
  EXPECT_FALSE(anotherCanTakeIt());

  instance.release();
  EXPECT_TRUE(anotherCanTakeIt());

  ASSERT_EQ(instance.claimAgain(), SingleInstance::Claim::first);
  EXPECT_FALSE(anotherCanTakeIt());
  // Links handed over now still reach the same receiver.
  ASSERT_EQ(run("dbus-send", {"--session", "--print-reply", "--dest=" + kName, "/Instance",
                              "tomlet.Instance.Open", "array:string:tomlet://signed-in?code=1"}),
            0);
  EXPECT_EQ(received, std::vector<QStringList>{{"tomlet://signed-in?code=1"}});
}

}  // namespace
}  // namespace tomlet::shell
