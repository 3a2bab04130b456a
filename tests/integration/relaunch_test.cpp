// Restarting: the new launch starts only once this app has ended, without the
// links of this launch, and a program that cannot start is refused up front.
#include "shell/relaunch.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

TEST(RelaunchTest, TheNewLaunchStartsOnlyAsTheAppEndsAndWithoutItsLinks) {
  EXPECT_EQ(relaunchArguments({"/opt/tomlet/tomlet", "tomlet://signed-in?code=1", "--verbose"}),
            QStringList{"--verbose"});

  QTemporaryDir folder;
  ASSERT_TRUE(folder.isValid());
  const QString program = folder.filePath("tomlet");
  const QString started = folder.filePath("started");
  QFile script(program);
  ASSERT_TRUE(script.open(QIODevice::WriteOnly));
  // The fake program is a shell script that writes its arguments to started, showing when and how
  // it ran.
  script.write(("#!/bin/sh\necho \"$@\" > '" + started + "'\n").toUtf8());
  script.close();
  script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

  int quits = 0;
  {
    // The callback counts requests to quit; the new launch must wait until relaunch is destroyed
    // at the closing brace.
    Relaunch relaunch(program, {"--verbose"}, [&] { ++quits; });
    auto requested = relaunch.request();
    ASSERT_TRUE(support::waitFor(requested));
    EXPECT_TRUE(requested.ok());
    EXPECT_EQ(quits, 1);
    support::runFor(200);
    EXPECT_FALSE(QFile::exists(started)) << "started before the app ended";
  }
  ASSERT_TRUE(support::waitUntil([&] { return QFile::exists(started); }));
  QFile written(started);
  // The file can exist before echo has written into it, so this waits for content.
  ASSERT_TRUE(support::waitUntil([&] { return written.size() > 0; }));
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll().trimmed(), "--verbose");
}

TEST(RelaunchTest, AProgramThatCannotStartIsRefusedAndTheAppGoesOn) {
  QTemporaryDir folder;
  int quits = 0;
  // The program path lies in an empty folder and does not exist, so the request fails with
  // RestartFailed and never asks the app to quit.
  Relaunch relaunch(folder.filePath("gone"), {}, [&] { ++quits; });
  auto requested = relaunch.request();
  ASSERT_TRUE(support::waitFor(requested));
  ASSERT_FALSE(requested.ok());
  EXPECT_EQ(requested.error().name(), "RestartFailed");
  EXPECT_EQ(quits, 0);
}

}  // namespace
}  // namespace tomlet::shell
