#pragma once
// The program: the application assembled with its plug-ins and run by the desktop shell.

namespace korvana {

// Builds the configuration on its own 8 MiB thread, then runs the shell; answers the exit code.
int run_app(int argc, char** argv);

}  // namespace korvana
