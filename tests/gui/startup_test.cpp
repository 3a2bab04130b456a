// Runs the real app on the test display and looks at its windows the way a
// window manager would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/x11_properties.h"

namespace {

using namespace std::chrono_literals;

// One top-level window of the app as the X server sees it; mapped is false only when its map state
// is IsUnmapped.
struct AppWindow {
  Window id = 0;
  int width = 0;
  int height = 0;
  bool mapped = false;
};

class RunningApp {
 public:
  explicit RunningApp(const char* link = nullptr) {
    // Counts launches in this test process, so two apps alive at once, as in the second-launch
    // test, get different homes.
    static int launches = 0;
    home_ = std::filesystem::temp_directory_path() /
            ("tomlet-startup-" + std::to_string(getpid()) + "-" + std::to_string(++launches));
    std::filesystem::create_directories(home_);
    pid_ = fork();
    if (pid_ == 0) {
      // The child points every XDG directory into the launch's own home, so runs share no config,
      // state or cache.
      setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
      setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
      setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
      // A null link ends execl's argument list early, so the app starts with no argument;
      // otherwise the link is its only argument.
      execl(TOMLET_BINARY, TOMLET_BINARY, link, nullptr);
      // Reached only when exec failed; _exit leaves the child without running the test process's
      // exit handlers.
      _exit(127);
    }
  }
  // What the app wrote to its log file.
  std::string log() const {
    // The log lies under XDG_STATE_HOME as set for the child; a missing file reads as an empty
    // string.
    std::ifstream file(home_ / "state" / "tomlet" / "tomlet.log");
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
  ~RunningApp() {
    // A child already reaped by waitForExit is not signalled again; otherwise it is killed and
    // reaped before its home is removed.
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(home_);
  }
  // The exit status, or nullopt when the app is still running after `limit`.
  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    // Polls every 20 ms without blocking, so a 10 s limit gives about 500 checks.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        // A death by signal is folded into 128 plus the signal number, as shells do, so e.g.
        // SIGTERM reads as 143 and never equals 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = XOpenDisplay(nullptr);
    // Without a display the test is skipped, and TearDown then finds a null display and closes
    // nothing.
    if (!display_) GTEST_SKIP() << "no X display";
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  std::string className(Window window) {
    XClassHint hint{};
    // A window without a class hint gives an empty name, which the caller filters out.
    if (!XGetClassHint(display_, window, &hint)) return {};
    std::string name = hint.res_name ? hint.res_name : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
    return name;
  }

  // The app's top-level windows titled "Tomlet" (its leader window aside).
  std::vector<AppWindow> appWindows() {
    std::vector<AppWindow> found;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // Only the root's direct children are searched.
    XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count);
    for (unsigned i = 0; i < count; ++i) {
      char* name = nullptr;
      XFetchName(display_, children[i], &name);
      const bool titled = name && std::string(name) == "Tomlet";
      XFree(name);
      if (!titled || className(children[i]) != "tomlet") continue;
      XWindowAttributes attributes;
      XGetWindowAttributes(display_, children[i], &attributes);
      found.push_back(
          {children[i], attributes.width, attributes.height, attributes.map_state != IsUnmapped});
    }
    XFree(children);
    return found;
  }

  std::vector<AppWindow> waitForWindows(std::size_t count) {
    // Up to 500 tries 20 ms apart, about 10 s, then one last look whose result may still be short
    // of count.
    for (int i = 0; i < 500; ++i) {
      auto windows = appWindows();
      if (windows.size() >= count) return windows;
      std::this_thread::sleep_for(20ms);
    }
    return appWindows();
  }

  std::vector<std::string> states(Window window) {
    return tomlet::support::atomNames(display_, window, "_NET_WM_STATE");
  }

  std::optional<unsigned long> desktop(Window window) {
    return tomlet::support::cardinal(display_, window, "_NET_WM_DESKTOP");
  }

  std::optional<bool> acceptsInput(Window window) {
    XWMHints* hints = XGetWMHints(display_, window);
    // nullopt means no WM hints or no InputHint flag, which says nothing either way.
    if (!hints) return std::nullopt;
    std::optional<bool> input;
    if (hints->flags & InputHint) input = hints->input != 0;
    XFree(hints);
    return input;
  }

  Display* display_ = nullptr;
};

TEST_F(StartupTest, BothWindowsStartHiddenAndThePetWindowIsAPanel) {
  RunningApp app;
  auto windows = waitForWindows(2);
  ASSERT_EQ(windows.size(), 2u);
  const AppWindow* main = nullptr;
  const AppWindow* pet = nullptr;
  for (const auto& window : windows) {
    EXPECT_FALSE(window.mapped) << "a window is visible at start";
    (window.width == 420 ? main : pet) = &window;
  }
  ASSERT_TRUE(main && pet);
  EXPECT_EQ(main->height, 680);
  EXPECT_EQ(pet->width, 220);
  EXPECT_EQ(pet->height, 170);

  // The panel conversion follows the windows' creation; the desktop is the
  // last property it sets, after the states.
  for (int i = 0; i < 250 && !desktop(pet->id); ++i) std::this_thread::sleep_for(20ms);
  const auto petStates = states(pet->id);
  for (const char* wanted : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
                             "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"}) {
    EXPECT_NE(std::find(petStates.begin(), petStates.end(), wanted), petStates.end()) << wanted;
  }
  EXPECT_EQ(desktop(pet->id), 0xFFFFFFFFul) << "on every desktop";
  // The pet's hints must ask not to take keyboard focus.
  EXPECT_EQ(acceptsInput(pet->id), false);
  EXPECT_TRUE(states(main->id).empty());
  // For the main window a missing input hint also passes; only an explicit false fails.
  EXPECT_NE(acceptsInput(main->id), false);

  kill(app.pid(), SIGTERM);
  // A clean exit on SIGTERM means status 0; dying of the signal would read as 143.
  EXPECT_EQ(app.waitForExit(10s), 0) << "SIGTERM did not end the app cleanly";
}

TEST_F(StartupTest, ClosingTheMainWindowTakesThePetAlongAndEndsTheApp) {
  RunningApp app;
  auto windows = waitForWindows(2);
  ASSERT_EQ(windows.size(), 2u);
  // The same width test picks out the main window's id.
  const Window main = windows[0].width == 420 ? windows[0].id : windows[1].id;

  // What a window manager sends when the learner clicks the close button.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = main;
  // A WM_PROTOCOLS ClientMessage with WM_DELETE_WINDOW in data.l[0] is the ICCCM close request;
  // format 32 makes data read as longs.
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // Sent straight to the main window with no event mask, so only that window's owner gets it.
  XSendEvent(display_, main, False, NoEventMask, &event);
  // XSendEvent only queues the request; XFlush pushes it to the server before the wait starts.
  XFlush(display_);

  EXPECT_EQ(app.waitForExit(10s), 0);
  // Once the app has exited its windows are gone from the root's children.
  EXPECT_TRUE(appWindows().empty());
}

TEST_F(StartupTest, ASecondLaunchHandsItsLinkToTheRunningAppAndEnds) {
  RunningApp first;
  ASSERT_EQ(waitForWindows(2).size(), 2u);

  // The second instance gets the sign-in link as its argument while the first still runs.
  RunningApp second("tomlet://signed-in?code=abc123");
  EXPECT_EQ(second.waitForExit(10s), 0) << "the second launch did not hand over and end";
  // Waits up to 5 s for the first instance to log the handover.
  for (int i = 0; i < 250 && first.log().find("handed over 1 link") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(first.log().find("a later launch handed over 1 link(s)"), std::string::npos)
      << first.log();
  EXPECT_EQ(first.log().find("abc123"), std::string::npos) << "a sign-in code reached the log";
  // Still exactly the first instance's two windows.
  EXPECT_EQ(appWindows().size(), 2u) << "the second launch made windows of its own";

  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.waitForExit(10s), 0);
}

}  // namespace
