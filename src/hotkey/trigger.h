#pragma once
// The selection trigger: copy what is selected in the focused application, give the user's
// clipboard back, and open the popover beside the selection with everything its page needs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "hotkey/clipboard_keeper.h"
#include "hotkey/log_fn.h"
#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/input_injector.h"
#include "shell/shell.h"

namespace korvana::hotkey {

struct OpenPayload {
    std::string selected_text;
    std::string clipboard_text;
    bool clipboard_image = false;
    std::uint64_t clipboard_image_pixels = 0;
    bool has_selection = false;
    std::string device_id;
    std::string backend_url;
    std::string api_key;
    std::string api_token;
    bool replaceable = false;
    std::optional<std::string> update_version;
    std::string theme;
    std::string app_lang;
    nlohmann::json action_config = nlohmann::json::object();
    bool prefer_local = false;
    platform::ScreenRect monitor;  // zeros when unknown
    std::optional<platform::ScreenPoint> cursor;
    std::optional<platform::ScreenRect> selection;
};

// The page's record, keys in their declared order.
nlohmann::ordered_json open_payload_json(const OpenPayload& p);
// `korvana-clipboard`: the payload's three keys of the user's clipboard, sent after the open when
// what came of it later (an image encoded on request, a large text) changed them.
nlohmann::ordered_json clipboard_keys_json(const OpenPayload& p);
// `korvana-selection`: the selection a slow program copied after the open had been shown without
// it, as the payload's `selectedText` and `hasSelection`.
nlohmann::ordered_json selection_keys_json(std::string_view selection);

// The most of the user's clipboard text the page is handed: as much as an action takes as input (a
// step on this machine takes 2 MiB under its default grant). The clipboard itself keeps all of it.
constexpr std::size_t max_page_text_bytes = std::size_t{2} << 20;
// The text cut to max_page_text_bytes at a character's boundary.
std::string_view page_text(std::string_view text);

struct HotkeyPlatform {
    platform::Clock& clock;
    platform::Clipboard& clipboard;
    platform::InputInjector& input;
    platform::Desktop& desktop;
    platform::Accessibility& a11y;
    ClipboardKeeper& keeper;  // the user's clipboard from the copy to its give-back
};

// Values copied out of the application's state under its locks, one at a time.
struct TriggerSettings {
    std::string theme;
    std::string app_lang;
    nlohmann::json action_config = nlohmann::json::object();
    bool prefer_local = false;
};

struct TriggerApp {
    shell::Shell& shell;
    LogFn log;
    std::string device_id;
    std::string backend_url;
    std::string api_key;
    const std::atomic<bool>& install_in_flight;
    std::atomic<bool>& popover_open;
    // The window to paste into, and whether the focus followed the pointer then (no window manager).
    std::function<void(platform::WindowId, bool focus_followed_pointer)> set_paste_target;
    std::function<TriggerSettings()> read_settings;
    std::function<std::optional<std::string>()> read_update_version;
    std::function<std::optional<std::string>()> read_session_token;
    std::uint32_t own_pid = 0;
    // False when start-up found that nothing can be pasted (no synthetic key presses, or no
    // clipboard): then nothing is replaceable, whatever the focused element takes.
    bool can_paste = true;
    // Runs the give-back of the user's clipboard (two bodies: the rest of its formats, and the
    // wait for a late copy with the restore) once the popover is shown, away from the thread that
    // runs triggers, Escapes and clicks in turn; empty: on this thread, before run_trigger returns.
    std::function<void(std::function<void()>)> spawn;
};

// One trigger. Triggers never overlap: gesture and manual ones wait for each other, so that one
// trigger's copy can never be taken for the user's clipboard by another.
void run_trigger(TriggerApp& app, HotkeyPlatform& platform);

// Terminal emulators, where a synthetic Ctrl+C would interrupt the running program.
bool is_terminal_class(std::string_view window_class);
// Editors that take Ctrl+C and Ctrl+V as commands of their own (a prefix key, a block selection)
// and show their selection as the highlight, as terminals do.
bool is_command_key_editor_class(std::string_view window_class);

// Runs fn on the shell's main thread and waits at most `limit` (a stopped loop must not hang us).
// True when fn ran; false when the wait timed out, and then fn never runs: a late main loop
// drops it. fn may outlive the caller's frame while queued, so it must not capture that frame.
bool on_main_sync(shell::Shell& shell, std::function<void()> fn,
                  std::chrono::milliseconds limit = std::chrono::seconds{2});

// The same for a value: nullopt when the main thread did not answer in time.
template <typename T>
std::optional<T> on_main_value(shell::Shell& shell, std::function<T()> fn,
                               std::chrono::milliseconds limit = std::chrono::seconds{2}) {
    auto out = std::make_shared<std::optional<T>>();
    if (!on_main_sync(shell, [out, fn = std::move(fn)] { *out = fn(); }, limit)) return std::nullopt;
    return std::move(*out);
}

}  // namespace korvana::hotkey
