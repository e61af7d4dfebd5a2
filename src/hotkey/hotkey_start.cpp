#include "hotkey/hotkey_start.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "hotkey/apply.h"
#include "hotkey/clipboard_snapshot.h"
#include "hotkey/hide_paths.h"
#include "hotkey/hook_thread.h"
#include "hotkey/trigger.h"
#include "platform/linux/x11_backends.h"

namespace korvana {
namespace {

// A clipboard the display cannot give: every read and write fails with the reason.
class MissingClipboard final : public platform::Clipboard {
public:
    explicit MissingClipboard(std::string why) : m_why{std::move(why)} {}
    Result<std::string> read_text() override { return fail(); }
    Result<platform::ClipboardImage> read_image() override { return fail(); }
    Result<void> write_text(std::string_view) override { return fail(); }
    Result<void> write_image(const platform::ClipboardImage&) override { return fail(); }
    std::uint64_t change_count() override { return 0; }
    Result<std::string> read_primary_text(std::uint64_t) override { return fail(); }
    Result<std::unique_ptr<platform::ClipboardRead>> begin_read_targets(std::size_t) override { return fail(); }
    Result<void> write_targets(const std::vector<platform::ClipboardTarget>&) override { return fail(); }
    Result<void> clear() override { return fail(); }
    std::uint64_t served_count() override { return 0; }
    bool owned_since_by_program_of(std::uint64_t, std::uint64_t) override { return false; }

private:
    std::unexpected<Error> fail() const { return make_error(ErrorCode::unavailable, m_why); }
    std::string m_why;
};

// Key presses the display cannot synthesise.
class MissingInput final : public platform::InputInjector {
public:
    explicit MissingInput(std::string why) : m_why{std::move(why)} {}
    Result<void> send_chord(platform::Chord) override { return make_error(ErrorCode::unavailable, m_why); }

private:
    std::string m_why;
};

// Hooks that could not be opened: every install tries to open them again, and until one does the
// hook thread waits here for its commands, so the watchdog's re-install still reaches it.
class DeferredHooks final : public platform::HookBackend {
public:
    using Open = std::function<Result<std::unique_ptr<platform::HookBackend>>()>;
    DeferredHooks(Error first, Open open) : m_first{std::move(first)}, m_open{std::move(open)} {}

    Result<void> install() override {
        if (!m_real) {
            if (m_first) {  // the failure that brought us here, not a second attempt at once
                auto e = std::move(*m_first);
                m_first.reset();
                return std::unexpected(std::move(e));
            }
            auto opened = m_open();
            if (!opened) return std::unexpected(opened.error());
            std::lock_guard lock{m_mutex};
            m_real = std::move(*opened);
            for (auto c : m_commands) (void)m_real->post(c);  // in order, ahead of later posts
            m_commands.clear();
        }
        return m_real->install();
    }
    std::optional<platform::RemoveOutcome> remove() override {
        return m_real ? m_real->remove() : std::nullopt;
    }
    platform::HookItem next() override {
        if (m_real) return m_real->next();
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [&] { return !m_commands.empty(); });
        auto c = m_commands.front();
        m_commands.pop_front();
        return c;
    }
    bool post(platform::HookCommand command) override {
        std::unique_lock lock{m_mutex};
        if (m_real) {
            auto* real = m_real.get();  // set once, never reset: safe to use unlocked
            lock.unlock();
            return real->post(command);
        }
        m_commands.push_back(command);
        m_cv.notify_one();
        return true;
    }

private:
    std::optional<Error> m_first;
    Open m_open;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<platform::HookCommand> m_commands;
    std::unique_ptr<platform::HookBackend> m_real;  // written under the lock by the hook thread
};

hotkey::LogFn log_to(const std::shared_ptr<LogRing>& ring) {
    return [ring](std::string_view m) { write_log(ring, m); };
}

// The remembered paste target, read in one go with how the focus stood then.
ApplyApp apply_app(const HotkeyContext& ctx) {
    const auto target = ctx.paste_target();
    return ApplyApp{*ctx.shell, log_to(ctx.log_ring), *ctx.popover_open, target.window, target.followed_pointer};
}

// Answers every question empty: without an accessibility backend nothing is known of the focus.
class NoAccessibility final : public platform::Accessibility {
public:
    platform::FocusAnswer focused_facts(std::uint32_t) override { return {}; }
    std::optional<std::vector<double>> selection_boxes(std::uint32_t) override { return std::nullopt; }
};

}  // namespace

// The backends and the keeper over them; they live as long as the runtime that holds them, which
// the threads' copies of the context keep.
struct HotkeyServices {
    std::unique_ptr<platform::Clipboard> clipboard;
    std::unique_ptr<platform::InputInjector> input;
    std::unique_ptr<platform::InputInjector> trigger_input;  // set: the trigger's keys go here instead
    std::unique_ptr<platform::Desktop> desktop;
    std::unique_ptr<platform::Accessibility> a11y;
    std::unique_ptr<platform::HookBackend> hooks;
    platform::Clock* clock = nullptr;
    std::unique_ptr<hotkey::ClipboardKeeper> keeper;
    // Why the clipboard or key injection is missing; the apply commands refuse with it.
    std::optional<std::string> no_clipboard;
    std::optional<std::string> no_keys;
};

HotkeyRuntime::HotkeyRuntime() = default;
HotkeyRuntime::~HotkeyRuntime() = default;

HotkeyServices& HotkeyRuntime::publish(std::unique_ptr<HotkeyServices> services) {
    m_owned = std::move(services);
    m_services.store(m_owned.get());
    return *m_owned;
}

namespace {

PasteDeps paste_deps(HotkeyServices& s) { return PasteDeps{*s.clock, *s.clipboard, *s.input, *s.desktop, *s.keeper}; }

}  // namespace

Result<void> write_hotkey_clipboard(const HotkeyContext& ctx, std::string_view text) {
    auto* s = ctx.runtime->services();
    if (!s) return make_error(ErrorCode::unavailable, "no clipboard without a display");
    return s->keeper->leave_result(text);
}

void run_trigger_for_app(const HotkeyContext& ctx) {
    auto* s = ctx.runtime->services();
    if (!s) {
        write_log(ctx.log_ring, "trigger: ignored — no display for the hotkey");
        return;
    }
    auto& input = s->trigger_input ? *s->trigger_input : *s->input;
    hotkey::HotkeyPlatform pf{*s->clock, *s->clipboard, input, *s->desktop, *s->a11y, *s->keeper};
    hotkey::TriggerApp app{*ctx.shell,
                           log_to(ctx.log_ring),
                           ctx.device_id,
                           ctx.backend_url,
                           ctx.api_key,
                           *ctx.install_in_flight,
                           *ctx.popover_open,
                           [&ctx](platform::WindowId w, bool followed_pointer) {
                               ctx.remember_paste_target({w, followed_pointer});
                           },
                           ctx.read_settings,
                           ctx.read_update_version,
                           ctx.read_token ? ctx.read_token : ReadSessionToken{[] { return std::optional<std::string>{}; }},
                           static_cast<std::uint32_t>(getpid()),
                           !s->no_keys && !s->no_clipboard,
                           // The give-back keeps the keeper, and the backends under it, alive.
                           [runtime = ctx.runtime](std::function<void()> body) {
                               platform::spawn_detached([runtime, body = std::move(body)] { body(); });
                           }};
    hotkey::run_trigger(app, pf);
}

HotkeyBackends open_x11_hotkey_backends(const std::shared_ptr<LogRing>& log_ring) {
    HotkeyBackends b;
    b.desktop = platform::create_x11_desktop();
    if (!b.desktop) return b;  // no display: nothing else could open either
    b.clipboard = platform::create_x11_clipboard();
    b.input = platform::create_x11_input_injector();
    b.hooks = platform::create_x11_hook_backend();
    b.a11y = platform::create_atspi_accessibility(log_to(log_ring));
    return b;
}

void start_hotkey_threads(const HotkeyContext& ctx) { start_hotkey_threads(ctx, open_x11_hotkey_backends(ctx.log_ring)); }

void start_hotkey_threads(const HotkeyContext& ctx, HotkeyBackends b) {
    if (!b.desktop) {
        write_log(ctx.log_ring, fmt::format("hotkey: install failed: {}", b.desktop.error().message));
        return;
    }
    auto s = std::make_unique<HotkeyServices>();
    s->desktop = std::move(*b.desktop);
    s->clock = b.clock ? b.clock : &platform::system_clock();
    s->a11y = b.a11y ? std::move(b.a11y) : std::make_unique<NoAccessibility>();
    // What the display lacks is said once here; the rest starts all the same.
    if (b.clipboard) {
        s->clipboard = std::move(*b.clipboard);
    } else {
        s->no_clipboard = fmt::format("no clipboard ({})", b.clipboard.error().message);
        write_log(ctx.log_ring, fmt::format("hotkey: {}: selections are not captured and results can be neither "
                                            "pasted nor copied",
                                            *s->no_clipboard));
        s->clipboard = std::make_unique<MissingClipboard>(*s->no_clipboard);
    }
    if (b.input) {
        s->input = std::move(*b.input);
    } else {
        s->no_keys = fmt::format("no synthetic key presses ({})", b.input.error().message);
        write_log(ctx.log_ring,
                  fmt::format("hotkey: {}: selections are not copied and results cannot be pasted", *s->no_keys));
        s->input = std::make_unique<MissingInput>(*s->no_keys);
    }
    // A copy the trigger could not take back would cost the user their clipboard: no Ctrl+C then.
    if (s->no_clipboard) s->trigger_input = std::make_unique<MissingInput>(*s->no_clipboard);
    s->keeper = std::make_unique<hotkey::ClipboardKeeper>(*s->clipboard, *s->clock, log_to(ctx.log_ring));
    if (b.hooks) {
        s->hooks = std::move(*b.hooks);
    } else {
        // The hook thread itself says the install failed, and keeps serving re-installs.
        auto open = b.open_hooks ? std::move(b.open_hooks) : [] { return platform::create_x11_hook_backend(); };
        s->hooks = std::make_unique<DeferredHooks>(b.hooks.error(), std::move(open));
    }
    HotkeyServices* services = &ctx.runtime->publish(std::move(s));
    auto runtime = ctx.runtime;  // the threads keep it, and the backends with it

    auto [sender, receiver] = hotkey::HotkeyChannel::create();
    auto ring = ctx.log_ring;
    auto popover_open = ctx.popover_open;
    auto hotkey_ok = ctx.hotkey_ok;
    platform::spawn_detached([runtime, services, sender = std::move(sender), popover_open, hotkey_ok, ring]() mutable {
        hotkey::hotkey_listener({runtime->hook_link(), *services->hooks, *services->clock, std::move(sender),
                                 popover_open, hotkey_ok, log_to(ring)});
    });
    platform::spawn_detached([runtime, services, hotkey_ok, ring, report_fault = ctx.report_fault] {
        hotkey::hotkey_watchdog(
            {*services->clock, *services->desktop, hotkey_ok, log_to(ring),
             [runtime] { return hotkey::post_to_hook_thread(runtime->hook_link(), platform::HookCommand::reinstall); },
             report_fault,
             [runtime] { return hotkey::last_hook_tick(runtime->hook_link()); }});
    });
    platform::spawn_detached([ctx, services, receiver = receiver] {
        PopoverFlags flags{*ctx.popover_open, *ctx.auth_in_progress,
                           [&ctx, services] {
                               const auto target = ctx.paste_target();
                               return_focus_after_hide(*services->desktop, target.window, target.followed_pointer);
                           }};
        hotkey::hotkey_event_loop(receiver, {[&] { run_trigger_for_app(ctx); },
                                             [&] { hide_popover_on_escape(*ctx.shell, flags); },
                                             [&] { hide_popover_on_click(*ctx.shell, flags, *services->desktop); }});
    });
}

std::expected<void, CommandError> apply_command(const HotkeyContext& ctx, std::string text) {
    auto* s = ctx.runtime->services();
    // Refused before anything moves: the popover stays open with the result, which can still be
    // copied where only the keys are missing.
    if (!s) return std::unexpected(CommandError{"no_display", "cannot paste: no X display"});
    if (s->no_clipboard) return std::unexpected(CommandError{"no_clipboard", "cannot paste: " + *s->no_clipboard});
    if (s->no_keys) return std::unexpected(CommandError{"no_keys", "cannot paste: " + *s->no_keys});
    apply(apply_app(ctx), paste_deps(*s), std::move(text), platform::spawn_detached);
    return {};
}

std::expected<void, CommandError> set_clipboard_result_command(const HotkeyContext& ctx, std::string_view text) {
    auto* s = ctx.runtime->services();
    if (!s) return std::unexpected(CommandError{"no_display", "cannot copy: no X display"});
    if (s->no_clipboard) return std::unexpected(CommandError{"no_clipboard", "cannot copy: " + *s->no_clipboard});
    set_clipboard_result(apply_app(ctx), paste_deps(*s), std::string(text), platform::spawn_detached);
    return {};
}

void dismiss_command(const HotkeyContext& ctx, std::optional<bool> restore_focus) {
    auto* s = ctx.runtime->services();
    const auto target = ctx.paste_target();
    if (!s) {
        ctx.popover_open->store(false);
        hide_and_notify(*ctx.shell);
        return;
    }
    dismiss(*ctx.shell, *ctx.popover_open, target.window, restore_focus, *s->desktop, platform::spawn_detached,
            target.followed_pointer);
}

void trigger_test_command(const HotkeyContext& ctx) {
    write_log(ctx.log_ring, "manual trigger (tray/diag)");
    platform::spawn_detached([ctx] { run_trigger_for_app(ctx); });
}

void kill_hook_debug_command(const HotkeyContext& ctx) {
    write_log(ctx.log_ring, "debug: killing the keyboard hook to test recovery");
    (void)hotkey::post_to_hook_thread(ctx.runtime->hook_link(), platform::HookCommand::kill);
}

}  // namespace korvana

