// Not present yet: the modules that own these bodies are not in this build. They do nothing.
#include "lib/entry_points.h"

namespace korvana {

void update_check_loop(shell::Shell&) {}
void check_update_from_tray(shell::Shell&) {}
void install_update(shell::Shell&) {}

}  // namespace korvana
