#pragma once
// The hotkey subsystem as the application starts and commands it, over the context start-up hands it.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/app_ctx.h"
#include "core/base/command_result.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/hook_backend.h"
#include "platform/input_injector.h"
#include "hotkey/hook_thread.h"
#include "hotkey/trigger.h"
#include "hotkey/watchdog.h"
#include "shell/shell.h"

namespace korvana {

using ReadSessionToken = std::function<std::optional<std::string>()>;
// The watchdog's automatic fault report: returns at once (the application sends it from account and
// upkeep, which sits above this module).
using ReportHotkeyFault = std::function<void(hotkey::FaultReason)>;

// The window to paste into, and whether the focus followed the pointer then (no window manager).
struct PasteTarget {
    platform::WindowId window = 0;
    bool followed_pointer = false;
};

struct HotkeyServices;

// What the hotkey's threads and command bodies share, one per application: made empty with the
// context, filled once by start_hotkey_threads (the backends it could open, the keeper of the
// user's clipboard over them), and the hook thread's link for the watchdog's repairs. Nothing of
// it is process-wide: the context's copies keep it alive for the threads, which are never joined.
class HotkeyRuntime {
public:
    HotkeyRuntime();
    ~HotkeyRuntime();
    HotkeyRuntime(const HotkeyRuntime&) = delete;
    HotkeyRuntime& operator=(const HotkeyRuntime&) = delete;
    // Null until start_hotkey_threads has run, and without a display.
    HotkeyServices* services() const { return m_services.load(); }
    // Once, by start_hotkey_threads, before any thread that reads it starts.
    HotkeyServices& publish(std::unique_ptr<HotkeyServices> services);
    hotkey::HookLink& hook_link() { return m_hook_link; }

private:
    std::unique_ptr<HotkeyServices> m_owned;
    std::atomic<HotkeyServices*> m_services{nullptr};
    hotkey::HookLink m_hook_link;
};

// What the threads and the command bodies take from the application: built once by start-up
// (setup_app) from its shared state; tests build their own. Every part outlives the threads, which are
// never joined, and every function is set but the two that say what unset means.
struct HotkeyContext {
    std::shared_ptr<HotkeyRuntime> runtime = std::make_shared<HotkeyRuntime>();
    shell::Shell* shell = nullptr;  // the popover's window and events
    std::shared_ptr<LogRing> log_ring;
    // What each open hands the popover page.
    std::string device_id;
    std::string backend_url;
    std::string api_key;
    SharedFlag popover_open;       // set by the trigger's show, cleared by every hide, apply and copy
    SharedFlag hotkey_ok;          // written by the hook thread and the watchdog
    SharedFlag auth_in_progress;   // a sign-in waits for the browser: an outside click keeps the popover
    SharedFlag install_in_flight;  // an update installs: the open says so
    // The remembered paste target: the trigger writes it; apply, dismiss and the focus return read it.
    std::function<void(PasteTarget)> remember_paste_target;
    std::function<PasteTarget()> paste_target;
    std::function<hotkey::TriggerSettings()> read_settings;  // one copy under the settings' lock
    std::function<std::optional<std::string>()> read_update_version;
    ReadSessionToken read_token;     // blocking; unset: signed out
    ReportHotkeyFault report_fault;  // returns at once; unset: none is sent
};

// What the hotkey threads work with, each opened on its own: one that could not be opened says why.
struct HotkeyBackends {
    Result<std::unique_ptr<platform::Desktop>> desktop = make_error(ErrorCode::unavailable, "not opened");
    Result<std::unique_ptr<platform::Clipboard>> clipboard = make_error(ErrorCode::unavailable, "not opened");
    Result<std::unique_ptr<platform::InputInjector>> input = make_error(ErrorCode::unavailable, "not opened");
    Result<std::unique_ptr<platform::HookBackend>> hooks = make_error(ErrorCode::unavailable, "not opened");
    // How a re-install opens hooks that could not be opened at first; none: the X11 ones.
    std::function<Result<std::unique_ptr<platform::HookBackend>>()> open_hooks;
    std::unique_ptr<platform::Accessibility> a11y;  // none: every question answers empty
    platform::Clock* clock = nullptr;               // none: the system clock
};

// The X11 and accessibility backends ($DISPLAY); without a display only the desktop's error.
HotkeyBackends open_x11_hotkey_backends(const std::shared_ptr<LogRing>& log_ring);

// Starts the hook thread, the watchdog and the consumer, in that order, with what could be opened:
// a missing clipboard or key injection is logged once and leaves the rest running (the apply
// commands then refuse); missing hooks leave the hook thread running without them, so a
// re-install can still repair it. Without a desktop (no display) it logs why and starts nothing.
void start_hotkey_threads(const HotkeyContext& ctx, HotkeyBackends backends);
// The same on the X11 backends.
void start_hotkey_threads(const HotkeyContext& ctx);

// Page command bodies (main thread). apply and set_clipboard_result refuse, with the popover left
// as it is, when what they need is missing; otherwise they answer at once. A refusal carries the
// reason's code ("no_display", "no_clipboard", "no_keys"), which the page words in its own
// language, beside the English text for the log.
std::expected<void, CommandError> apply_command(const HotkeyContext& ctx, std::string text);
std::expected<void, CommandError> set_clipboard_result_command(const HotkeyContext& ctx, std::string_view text);
void dismiss_command(const HotkeyContext& ctx, std::optional<bool> restore_focus);
void trigger_test_command(const HotkeyContext& ctx);
void kill_hook_debug_command(const HotkeyContext& ctx);

// Puts text on the clipboard the hotkey uses, for the user to keep (the diagnostics window's copy);
// fails when the hotkey has no clipboard.
Result<void> write_hotkey_clipboard(const HotkeyContext& ctx, std::string_view text);

// One trigger on the calling thread (tray and settings items use it from a thread of their own).
void run_trigger_for_app(const HotkeyContext& ctx);

}  // namespace korvana
