// The diagnostics and web-link page commands over AppCtx.
#include "core/base/diagnostics.h"
#include "core/commands/commands.h"
#include "hotkey/hotkey_start.h"

namespace korvana::commands {

CommandResult get_diagnostics(AppCtx& ctx) { return diagnostics_report(ctx); }

CommandResult copy_diagnostics(AppCtx& ctx, const HotkeyContext& hotkey) {
    // The lambda borrows hotkey, so it may be called only while this command is running.
    copy_diagnostics_with(ctx, [&hotkey](std::string_view text) { return write_hotkey_clipboard(hotkey, text); });
    return nullptr;
}

CommandResult open_external(AppCtx& ctx, const std::string& url) {
    // The error is passed on whole, not as its message alone, because this command runs in sync
    // mode and answer_page takes the rejection from page_value().
    if (auto opened = open_web_url(ctx, url); !opened) return std::unexpected(std::move(opened.error()));
    return nullptr;
}

CommandResult open_dashboard(AppCtx& ctx, const std::optional<std::string>& section) {
    // A section the page left out or sent as null arrives here as nullopt.
    if (auto opened = open_dashboard_section(ctx, section); !opened) return std::unexpected(std::move(opened.error()));
    return nullptr;
}

}  // namespace korvana::commands
