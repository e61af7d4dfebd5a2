#include "hotkey/hotkey_start.h"

#include <unistd.h>

#include <fmt/format.h>

#include "hotkey/apply.h"
#include "hotkey/clipboard_snapshot.h"
#include "hotkey/hide_paths.h"
#include "hotkey/hook_thread.h"
#include "hotkey/trigger.h"
#include "platform/linux/x11_backends.h"

namespace korvana {
namespace {

// The backends live for the whole process: the hotkey threads are never joined.
struct HotkeyServices {
    std::unique_ptr<platform::Clipboard> clipboard;
    std::unique_ptr<platform::InputInjector> input;
    std::unique_ptr<platform::Desktop> desktop;
    std::unique_ptr<platform::Accessibility> a11y;
    std::unique_ptr<platform::HookBackend> hooks;
    ReadSessionToken read_token;
};

std::atomic<HotkeyServices*> g_services{nullptr};

hotkey::LogFn log_to(const std::shared_ptr<LogRing>& ring) {
    return [ring](std::string_view m) { write_log(ring, m); };
}

platform::WindowId paste_target(AppCtx& ctx) {
    std::lock_guard lock{ctx.paste_target_mutex};
    return static_cast<platform::WindowId>(ctx.paste_target);
}

}  // namespace

Result<void> write_hotkey_clipboard(std::string_view text) {
    auto* s = g_services.load();
    if (!s) return make_error(ErrorCode::unavailable, "no clipboard without a display");
    return hotkey::set_clipboard_text(*s->clipboard, text);
}

void run_trigger_for_app(shell::Shell& shell, AppCtx& ctx) {
    auto* s = g_services.load();
    if (!s) {
        write_log(ctx.log_ring, "trigger: ignored — no display for the hotkey");
        return;
    }
    hotkey::HotkeyPlatform pf{platform::system_clock(), *s->clipboard, *s->input, *s->desktop, *s->a11y};
    hotkey::TriggerApp app{shell,
                           log_to(ctx.log_ring),
                           ctx.device_id,
                           ctx.backend_url,
                           ctx.api_key,
                           ctx.install_in_flight,
                           *ctx.popover_open,
                           [&ctx](platform::WindowId w) {
                               std::lock_guard lock{ctx.paste_target_mutex};
                               ctx.paste_target = static_cast<std::int64_t>(w);
                           },
                           [&ctx] {
                               std::lock_guard lock{ctx.settings_mutex};
                               return hotkey::TriggerSettings{ctx.settings.theme, ctx.settings.app_lang,
                                                              ctx.settings.action_config, ctx.settings.prefer_local};
                           },
                           [&ctx] {
                               std::lock_guard lock{ctx.update_version_mutex};
                               return ctx.update_version;
                           },
                           s->read_token ? s->read_token : ReadSessionToken{[] { return std::optional<std::string>{}; }},
                           static_cast<std::uint32_t>(getpid())};
    hotkey::run_trigger(app, pf);
}

void start_hotkey_threads(shell::Shell& shell, AppCtx& ctx, ReadSessionToken read_token,
                          ReportHotkeyFault report_fault) {
    auto s = std::make_unique<HotkeyServices>();
    auto fail = [&](const Error& e) { write_log(ctx.log_ring, fmt::format("hotkey: install failed: {}", e.message)); };
    auto clip = platform::create_x11_clipboard();
    auto input = platform::create_x11_input_injector();
    auto desktop = platform::create_x11_desktop();
    auto hooks = platform::create_x11_hook_backend();
    if (!clip) return fail(clip.error());
    if (!input) return fail(input.error());
    if (!desktop) return fail(desktop.error());
    if (!hooks) return fail(hooks.error());
    s->clipboard = std::move(*clip);
    s->input = std::move(*input);
    s->desktop = std::move(*desktop);
    s->hooks = std::move(*hooks);
    s->a11y = platform::create_atspi_accessibility(log_to(ctx.log_ring));
    s->read_token = std::move(read_token);
    HotkeyServices* services = s.release();  // lives as long as the process
    g_services.store(services);

    auto [sender, receiver] = hotkey::HotkeyChannel::create();
    auto ring = ctx.log_ring;
    auto popover_open = ctx.popover_open;
    auto hotkey_ok = ctx.hotkey_ok;
    platform::spawn_detached([services, sender = std::move(sender), popover_open, hotkey_ok, ring]() mutable {
        hotkey::hotkey_listener({*services->hooks, platform::system_clock(), std::move(sender), popover_open,
                                 hotkey_ok, log_to(ring)});
    });
    platform::spawn_detached([services, hotkey_ok, ring, report_fault = std::move(report_fault)] {
        hotkey::hotkey_watchdog({platform::system_clock(), *services->desktop, hotkey_ok, log_to(ring),
                                 [] { return hotkey::post_to_hook_thread(platform::HookCommand::reinstall); },
                                 report_fault,
                                 [] { return hotkey::last_hook_tick(); }});
    });
    platform::spawn_detached([&shell, &ctx, services, receiver = receiver] {
        PopoverFlags flags{*ctx.popover_open, ctx.auth_in_progress,
                           [&ctx, services] { return_focus_after_hide(*services->desktop, paste_target(ctx)); }};
        hotkey::hotkey_event_loop(receiver, {[&] { run_trigger_for_app(shell, ctx); },
                                             [&] { hide_popover_on_escape(shell, flags); },
                                             [&] { hide_popover_on_click(shell, flags, *services->desktop); }});
    });
}

void apply_command(shell::Shell& shell, AppCtx& ctx, std::string text) {
    auto* s = g_services.load();
    ApplyApp app{shell, log_to(ctx.log_ring), *ctx.popover_open, paste_target(ctx)};
    if (!s) {  // no display: nothing to paste into; still hide as the page expects
        ctx.popover_open->store(false);
        hide_and_notify(shell);
        return;
    }
    apply(app, PasteDeps{platform::system_clock(), *s->clipboard, *s->input, *s->desktop}, std::move(text),
          platform::spawn_detached);
}

void set_clipboard_result_command(shell::Shell& shell, AppCtx& ctx, std::string_view text) {
    auto* s = g_services.load();
    if (!s) {
        ctx.popover_open->store(false);
        hide_and_notify(shell);
        return;
    }
    set_clipboard_result(ApplyApp{shell, log_to(ctx.log_ring), *ctx.popover_open, paste_target(ctx)},
                         PasteDeps{platform::system_clock(), *s->clipboard, *s->input, *s->desktop}, text,
                         platform::spawn_detached);
}

void dismiss_command(shell::Shell& shell, AppCtx& ctx, std::optional<bool> restore_focus) {
    auto* s = g_services.load();
    auto target = paste_target(ctx);
    if (!s) {
        ctx.popover_open->store(false);
        hide_and_notify(shell);
        return;
    }
    dismiss(shell, *ctx.popover_open, target, restore_focus, *s->desktop, platform::spawn_detached);
}

void trigger_test_command(shell::Shell& shell, AppCtx& ctx) {
    write_log(ctx.log_ring, "manual trigger (tray/diag)");
    platform::spawn_detached([&shell, &ctx] { run_trigger_for_app(shell, ctx); });
}

void kill_hook_debug_command(AppCtx& ctx) {
    write_log(ctx.log_ring, "debug: killing the keyboard hook to test recovery");
    (void)hotkey::post_to_hook_thread(platform::HookCommand::kill);
}

}  // namespace korvana

