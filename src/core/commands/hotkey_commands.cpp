// The hotkey subsystem's page commands, over the hotkey's context.
#include "core/commands/commands.h"
#include "hotkey/hotkey_start.h"

namespace korvana::commands {

// Each function hands its arguments to the hotkey function of the same purpose and turns the
// outcome into a CommandResult. Success answers null, as these commands have no value to return.
// Only apply and set_clipboard_result can answer an error, passed on as the hotkey function gave
// it.
CommandResult apply(const HotkeyContext& hotkey, const std::string& text) {
    if (auto r = apply_command(hotkey, text); !r) return std::unexpected(std::move(r).error());
    return nullptr;
}
CommandResult set_clipboard_result(const HotkeyContext& hotkey, const std::string& text) {
    if (auto r = set_clipboard_result_command(hotkey, text); !r) return std::unexpected(std::move(r).error());
    return nullptr;
}
CommandResult dismiss(const HotkeyContext& hotkey, std::optional<bool> restore_focus) {
    dismiss_command(hotkey, restore_focus);
    return nullptr;
}
CommandResult trigger_test(const HotkeyContext& hotkey) {
    trigger_test_command(hotkey);
    return nullptr;
}
CommandResult kill_hook_debug(const HotkeyContext& hotkey) {
    kill_hook_debug_command(hotkey);
    return nullptr;
}

}  // namespace korvana::commands
