// A `tomlet://` link given to a second launch of the real app reaches the
// running one and its listeners, in order, through the session bus.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QProcess>

#include "build_config.h"
#include "shell/deep_links.h"
#include "shell/single_instance.h"
#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

TEST(DeepLinkHandOver, TheLinksOfASecondLaunchReachTheListenersInOrder) {
  if (!QDBusConnection::sessionBus().isConnected() || qEnvironmentVariableIsEmpty("DISPLAY")) {
    GTEST_SKIP() << "needs scripts/with-desktop";
  }
  EventBus bus;
  SingleInstance running(QString::fromUtf8(buildconfig::kAppId.data(), buildconfig::kAppId.size()));
  ASSERT_EQ(running.claim([&](const QStringList& urls) { deliverLinks(bus, urls); }),
            SingleInstance::Claim::first)
      << "another Tomlet already runs on this bus";
  std::vector<std::string> heard;
  bus.listen("deep-link://new-url", [&](const std::optional<std::string>& payload) {
    for (const std::string& url : linksOfPayload(payload)) heard.push_back(url);
  });

  QProcess second;
  second.start(TOMLET_BINARY, {"tomlet://signed-in?code=1", "tomlet://signed-in?error=denied"});
  ASSERT_TRUE(support::waitUntil([&] { return second.state() == QProcess::NotRunning; }, 20000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
  ASSERT_TRUE(support::waitUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"tomlet://signed-in?code=1",
                                             "tomlet://signed-in?error=denied"}));
}

}  // namespace
}  // namespace tomlet::shell
