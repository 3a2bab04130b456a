// The app's start: the configuration context on its own thread, the shell,
// both windows hidden, the start-up hook that makes the pet panel, each
// window's bootstrap, then the event loop until the app quits.
#pragma once

namespace tomlet::shell {

// Answers the process exit status.
int run(int argc, char** argv);

}  // namespace tomlet::shell
