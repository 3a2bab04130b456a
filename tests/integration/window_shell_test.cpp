// The shell pieces every window gets at start: the pages it may open and the
// events between the windows.
#include <gtest/gtest.h>

#include <QUrl>

#include "account/views/main_window_root.h"
#include "i18n/language.h"
#include "shell/bootstrap.h"
#include "shell/context.h"
#include "shell/event_bus.h"
#include "shell/event_loop.h"
#include "shell/opener.h"
#include "support/memory_store.h"
#include "support/qt_wait.h"

namespace tomlet::shell {
namespace {

TEST(OpenerTest, EachWindowOpensOnlyItsOwnPages) {
  // As the cases show, the third field lets a query through and the fourth a fragment; when left
  // out, the fourth refuses fragments.
  OpenerPolicy policy;
  const OpenRule checkout{QUrl("https://checkout.stripe.com"), "/", true, true};
  const OpenRule terms{QUrl("https://tomlet.example.com"), "/terms", false};
  const OpenRule authorize{QUrl("https://auth.example.com"), "/auth/v1/authorize", true};
  policy.pet = {checkout};
  policy.main = {checkout, terms, authorize};

  struct Case {
    const char* url;
    bool main;
    bool pet;
  };
  // Each near miss changes one thing: scheme, port, a longer host, a user part, an unallowed query
  // or fragment, a dot segment or an extra path segment.
  for (const Case& c : std::vector<Case>{
           {"https://checkout.stripe.com/c/pay/cs_test_1?x=1", true, true},
           {"https://checkout.stripe.com/c/pay/cs_test_1#fidkdWxOYHwnPyd1blpxYHZxWjA0", true, true},
           {"https://tomlet.example.com/terms", true, false},
           {"https://auth.example.com/auth/v1/authorize?provider=google&code_challenge=x", true,
            false},
           // Near misses of the rules above.
           {"http://checkout.stripe.com/c/pay", false, false},
           {"https://checkout.stripe.com:8443/c/pay", false, false},
           {"https://checkout.stripe.com.evil.example/c", false, false},
           {"https://checkout.stripe.com@evil.example/c", false, false},
           {"https://tomlet.example.com/terms?x=1", false, false},
           {"https://tomlet.example.com/terms/../admin", false, false},
           {"https://tomlet.example.com/terms#top", false, false},
           {"https://auth.example.com/auth/v1/authorize/other", false, false},
           {"https://auth.example.com/auth/v1/authorize?provider=google#x", false, false},
           {"file:///etc/passwd", false, false},
           {"not a url", false, false},
       }) {
    // StrictMode leaves malformed input invalid rather than repairing it, so "not a url" cannot
    // match a rule.
    const QUrl url(QString::fromUtf8(c.url), QUrl::StrictMode);
    EXPECT_EQ(mayOpen(policy.forRole(bridge::WindowRole::main), url), c.main) << c.url;
    EXPECT_EQ(mayOpen(policy.forRole(bridge::WindowRole::pet), url), c.pet) << c.url;
  }
}

TEST(OpenerTest, TheBuiltInPolicyGivesThePetNoPagesOfTheSite) {
  const ShellContext context = buildContext();
  // Main's third built-in rule; the page URL joins its origin, stripped of any path, with the
  // rule's path.
  const OpenRule& privacy = context.opener.main.at(2);
  const QUrl page(privacy.origin.toString(QUrl::RemovePath) + privacy.path);
  EXPECT_TRUE(mayOpen(context.opener.main, page)) << page.toString().toStdString();
  EXPECT_FALSE(mayOpen(context.opener.pet, page));
}

TEST(OpenerTest, ARefusedPageRejectsWithoutReachingTheDesktop) {
  // An empty policy refuses every page; the refusal comes back as a rejected promise, not a throw.
  Opener opener({});
  auto opened = opener.open("https://elsewhere.example/");
  ASSERT_TRUE(support::waitFor(opened));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().name(), "OpenerRefused");
}

TEST(EventBusTest, ListenersHearEventsLaterNeverInsideAnnounce) {
  EventBus bus;
  std::vector<std::string> heard;
  auto stop = bus.listen("signed-in-with", [&](const std::optional<std::string>& payload) {
    heard.push_back(payload.value_or("<none>"));
  });
  bus.listen("signed-in", [&](const std::optional<std::string>&) { heard.push_back("in"); });
  bus.announce("signed-in-with", "google");
  bus.announce("signed-in");
  // Announcing only queues delivery, so nothing has been heard yet; both are heard later, in
  // announce order.
  EXPECT_TRUE(heard.empty());
  ASSERT_TRUE(support::waitUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"google", "in"}));

  // Removes only the first listener; the "signed-in" listener keeps hearing.
  stop();
  bus.announce("signed-in-with", "code");
  bus.announce("signed-in");
  ASSERT_TRUE(support::waitUntil([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard.back(), "in");
}

TEST(EventBusTest, AListenerOfAClosedPageNeitherHearsNorCountsAsListening) {
  EventBus bus;
  std::vector<std::string> heard;
  auto page = std::make_shared<base::Realm>();
  {
    // The listener belongs to this realm, so closing the page's realm leaves it dead.
    base::RealmScope inPage(page);
    bus.listen("deep-link://new-url",
               [&](const std::optional<std::string>&) { heard.push_back("old page"); });
  }
  page->close();
  // Nobody live listens, so the link is kept for the next page.
  bus.announce("deep-link://new-url", "[\"tomlet://signed-in\"]",
               EventBus::Delivery::keptUntilHeard);
  // Time enough for a delivery to reach the closed page's listener, which must not happen.
  support::runFor(50);
  EXPECT_TRUE(heard.empty());
  bus.listen("deep-link://new-url", [&](const std::optional<std::string>& payload) {
    heard.push_back(payload.value_or(""));
  });
  ASSERT_TRUE(support::waitUntil([&] { return !heard.empty(); }));
  EXPECT_EQ(heard, std::vector<std::string>{"[\"tomlet://signed-in\"]"});
}

// Runs `run` as the window's own code, in the realm its page runs in.
void asPage(QWidget* window, std::function<void()> run) {
  bool ran = false;
  // Queued onto the window's thread; capturing by reference is sound only because waitUntil blocks
  // until the lambda has run.
  QMetaObject::invokeMethod(
      window,
      [&] {
        run();
        ran = true;
      },
      Qt::QueuedConnection);
  ASSERT_TRUE(support::waitUntil([&] { return ran; }));
}

TEST(BootstrapTest, EachPageTakesItsRoleAndTheStoredLanguageAndNeedsItsAppContainer) {
  const ShellContext context = buildContext();
  Windows windows(context.windows);
  EventBus bus;
  NativeCommands commands(nativeCommandPorts(windows, bus));
  auto store = std::make_shared<fakes::MemoryStore>();
  // Every window must start in French, taken from the stored language key.
  store->values[std::string(i18n::kLanguageKey)] = "fr";
  SharedShell shared{*static_cast<Application*>(qApp), context, windows, bus, store, commands};
  for (const char* label : {"main", "pet"}) {
    QWidget* window = windows.find(label);
    bootstrapWindow(window, shared);
    EXPECT_EQ(window->property("window").toString(), label);
    EXPECT_EQ(window->locale().language(), QLocale::French) << label;
  }

  // Deleting the app container makes bootstrapping throw base::Error instead of starting the page.
  delete windows.find("main")->findChild<QWidget*>(kAppContainerName);
  try {
    bootstrapWindow(windows.find("main"), shared);
    ADD_FAILURE() << "a page without its app container started";
  } catch (const base::Error& error) {
    EXPECT_EQ(error.message(), "index.html has no #app element");
  }
}

TEST(ReloadTest, AReloadedPageStartsAfreshAndNothingOfTheOldOneRuns) {
  const ShellContext context = buildContext();
  Windows windows(context.windows);
  EventBus bus;
  NativeCommands commands(nativeCommandPorts(windows, bus));
  SharedShell shared{*static_cast<Application*>(qApp),       context, windows, bus,
                     std::make_shared<fakes::MemoryStore>(), commands};
  QWidget* window = windows.find("main");
  bootstrapWindow(window, shared);
  auto roots = [&] { return window->findChildren<account::MainWindowRoot*>(); };
  ASSERT_EQ(roots().size(), 1);
  QPointer<QWidget> oldRoot = roots().front();

  std::shared_ptr<base::Realm> oldRealm;
  std::vector<std::string> heard;
  // The page's own code registers a listener and a 100 ms timer, then reloads its window from
  // inside.
  asPage(window, [&] {
    oldRealm = base::currentRealm();
    bus.listen("signed-out", [&](const auto&) { heard.push_back("old listener"); });
    base::LoopPorts loop = qtLoopPorts();
    loop.after(100, [&] { heard.push_back("old timer"); });
    // The page asks for its own reload from inside its code.
    reloadWindow(window, shared);
    // Still one root while the page's code runs; the old root goes only later, as the wait below
    // shows.
    EXPECT_EQ(roots().size(), 1);
  });
  ASSERT_NE(oldRealm, nullptr);
  ASSERT_TRUE(support::waitUntil([&] { return oldRoot.isNull(); }));
  // The old realm closed with its page, taking its listener and timer with it.
  EXPECT_TRUE(oldRealm->closed());
  ASSERT_EQ(roots().size(), 1);

  std::shared_ptr<base::Realm> newRealm;
  asPage(window, [&] {
    newRealm = base::currentRealm();
    bus.listen("signed-out", [&](const auto&) { heard.push_back("new listener"); });
  });
  EXPECT_NE(newRealm, oldRealm);
  EXPECT_FALSE(newRealm->closed());
  bus.announce("signed-out");
  // 200 ms outlasts the old 100 ms timer, so only the new listener can appear in `heard`.
  support::runFor(200);
  EXPECT_EQ(heard, std::vector<std::string>{"new listener"});
}

}  // namespace
}  // namespace tomlet::shell
