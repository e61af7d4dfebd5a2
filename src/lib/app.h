#pragma once
// The application as the shell runs it.
#include "shell/shell.h"

namespace korvana {

// The single-instance callback, the command dispatcher and the setup hook, ready for the shell.
shell::AppSpec make_app_spec();

}  // namespace korvana
