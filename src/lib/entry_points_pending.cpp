// Not present yet: the modules that own these bodies are not in this build. They do nothing.
#include "lib/entry_points.h"

namespace korvana {

void update_check_loop(shell::Shell&) {}
Result<shell::TrayMenu> build_tray_menu(shell::Shell&, bool) { return shell::TrayMenu{}; }
void on_tray_menu_event(shell::Shell&, const std::string&) {}

}  // namespace korvana
