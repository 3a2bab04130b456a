/*
 * Entry point: the process exit code is whatever the shell's run returns.
 */
#include "shell/startup.h"

int main(int argc, char** argv) { return tomlet::shell::run(argc, argv); }
