#pragma once
// The one owner of the user's clipboard while something of ours is on it, or may still come: from
// an open's copy to its give-back, and around a paste.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "hotkey/clipboard_snapshot.h"
#include "hotkey/log_fn.h"
#include "platform/clipboard.h"
#include "platform/clock.h"
#include "platform/desktop.h"

namespace korvana::hotkey {

// What an open's copy brought.
struct CopyOutcome {
    bool copied = false;  // the clipboard changed after the Ctrl+C
    std::string text;     // what it then held as text ("" when it held none)
};

// Holds the user's clipboard (a snapshot, begun before our copy replaces it) for as long as the
// clipboard holds something of ours instead, and gives it back once. Every step that touches the
// clipboard goes through it, one at a time: an open's copy, the late copy an open still waits for,
// a paste, a result left on the clipboard, and each give-back. Whoever comes next (another open, a
// paste) asks it what the user's clipboard is, and takes the give-back over when the last one has
// not given it back yet, instead of waiting for it.
//
// States (what the clipboard holds, beside the user's own):
//   idle     nothing of ours; nothing held.
//   held     an open or a paste holds the user's snapshot: the clipboard holds our copy, our result,
//            or still the user's own while a late copy may come (watching).
// Every step runs on its caller's thread. Reading the rest of a slow owner's formats (up to 30 s)
// runs without the keeper's lock; everything else a step does holds it (reads of the owner's
// beginning, 1.5 s at most; a write, 0.5 s; the copy's own wait, 0.72 s). The shell's main thread
// uses only leave_result, for the diagnostics window's copy.
class ClipboardKeeper {
public:
    ClipboardKeeper(platform::Clipboard& clipboard, platform::Clock& clock, LogFn log);
    ~ClipboardKeeper();
    ClipboardKeeper(const ClipboardKeeper&) = delete;
    ClipboardKeeper& operator=(const ClipboardKeeper&) = delete;

    // How long the page's open waits for a late copy at least, and at most while it stays open.
    static constexpr auto late_copy_at_least = std::chrono::seconds{3};
    static constexpr auto late_copy_at_most = std::chrono::seconds{60};
    // How long a trigger waits for a paste whose result is on the clipboard to give it back.
    static constexpr auto paste_wait = std::chrono::seconds{5};

    class Open;
    class Paste;

    // Triggers one at a time: two overlapping triggers would each take the other's copy for the
    // user's clipboard.
    [[nodiscard]] std::unique_lock<std::mutex> one_trigger_at_a_time();

    // An open over the focused window `target` takes the user's clipboard: the snapshot still held
    // for the last open or paste when it has not been given back (the new open gives it back
    // instead), else one begun now. Waits (paste_wait at most) for a paste whose result is on the
    // clipboard.
    std::shared_ptr<Open> begin_open(platform::WindowId target);
    // A paste takes the user's clipboard in the same way; its give-back is `Paste::end`.
    std::unique_ptr<Paste> begin_paste();
    // A result left on the clipboard for the user (Copy): what it replaces is not given back, and
    // whoever held the user's clipboard gives nothing back.
    Result<void> leave_result(std::string_view text);

    // Whether the keeper holds the user's clipboard now (tests, the log).
    bool holds() const;

private:
    struct Held;
    struct Mark;

    // All under m_mutex.
    bool still_ours(std::unique_lock<std::mutex>& lock);
    ClipboardSnapshot so_far(Held& held);
    ClipboardSnapshot finish(const std::shared_ptr<Held>& held, std::unique_lock<std::mutex>& lock);
    void drop();
    std::uint64_t take(std::unique_lock<std::mutex>& lock, std::string_view area);

    platform::Clipboard& m_clipboard;
    platform::Clock& m_clock;
    LogFn m_log;
    std::mutex m_triggers;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::shared_ptr<Held> m_held;    // the user's clipboard while something of ours is on it
    std::uint64_t m_holder = 0;      // the open or paste that gives it back; 0 with nothing held
    std::unique_ptr<Mark> m_mark;    // what of ours the clipboard holds
    std::uint64_t m_next = 1;        // tokens of opens and pastes
    int m_keying = 0;                // pastes between their write and their give-back
};

// One open's part: its copy, what of the user's clipboard had come by its show, and its give-back.
class ClipboardKeeper::Open {
public:
    Open(ClipboardKeeper& keeper, std::uint64_t token, platform::WindowId target)
        : m_keeper{keeper}, m_token{token}, m_target{target} {}

    // What of the user's clipboard has come so far, without waiting.
    ClipboardSnapshot so_far();
    // Sends the copy (`send` answers whether it went out), waits 500 ms for the clipboard to
    // change, then for it to settle (24 ms unchanged, 220 ms at most), and reads what it holds. A
    // copy that did not come in time may still come: the give-back then waits for it.
    CopyOutcome copy(const std::function<bool()>& send);

    struct GiveBack {
        // Tells when the open ends: the page's popover is hidden.
        const std::atomic<bool>& popover_open;
        // The rest of the user's clipboard, once read to its end (before any late copy).
        std::function<void(const ClipboardSnapshot&)> clipboard_known;
        // The selection copied after the open had been shown without it.
        std::function<void(const std::string&)> late_selection;
    };
    // After the show, on a thread of its own: reads the rest of the user's clipboard to its end
    // and tells it (clipboard_known), unless a paste or the next open has taken it over.
    void read_rest(const GiveBack& g);
    // After the show (or in its place), on another thread of its own: waits for a late copy while
    // the popover is open (late_copy_at_least at least, late_copy_at_most at most) and tells of it
    // (late_selection); then gives the user's clipboard back once it is read to its end, unless a
    // paste, the next open or a result took it over, or the user copied something new meanwhile.
    void give_back(const GiveBack& g);

private:
    std::optional<std::string> watch_late(std::unique_lock<std::mutex>& lock, const GiveBack& g);

    ClipboardKeeper& m_keeper;
    std::uint64_t m_token;
    platform::WindowId m_target;
};

// One paste's part: the user's clipboard from before its result, given back after it.
class ClipboardKeeper::Paste {
public:
    Paste(ClipboardKeeper& keeper, std::uint64_t token, bool restores) : m_keeper{keeper}, m_token{token}, m_restores{restores} {}
    ~Paste();
    Paste(const Paste&) = delete;
    Paste& operator=(const Paste&) = delete;

    // Whether there is anything to give back (apply's restore_clip).
    bool restores() const { return m_restores; }
    // Puts the result on the clipboard. A failed write leaves the clipboard as it was.
    Result<void> write(std::string_view text);
    // The clipboard's change count right after the write.
    std::uint64_t written_count() const { return m_written; }
    // Gives the user's clipboard back, unless something else wrote the clipboard after our result
    // (the target, answering the Ctrl+V). Waits for the rest of a slow owner's formats.
    // Says whether the owner's content could not be read (the clipboard is then left empty).
    bool end();

private:
    ClipboardKeeper& m_keeper;
    std::uint64_t m_token;
    bool m_restores;
    std::uint64_t m_written = 0;
    bool m_ended = false;
};

}  // namespace korvana::hotkey
