#include "hotkey/clipboard_keeper.h"

#include <fmt/format.h>

namespace korvana::hotkey {

using namespace std::chrono_literals;

// The user's clipboard as read to be given back: begun before our copy or result replaced it, and
// finished (the rest of a slow owner's formats) by whoever needs it whole first.
struct ClipboardKeeper::Held {
    PendingSnapshot pending;  // touched by one thread at a time: under the lock, or by the finisher
    std::optional<ClipboardSnapshot> finished;
    ClipboardSnapshot so_far;  // what had come when last asked, while it is being finished
    bool finishing = false;
};

// What of ours is on the clipboard, so that a copy made meanwhile is told from it.
struct ClipboardKeeper::Mark {
    // none: still the user's own; copy: what our Ctrl+C copied; result: what a paste wrote.
    enum class Kind { none, copy, result } kind = Kind::none;
    std::uint64_t count = 0;  // the change count once it was there (none: when the snapshot began)
    std::string copy_text;    // what our copy read
    // A copy the open still waits for, from the program of `late_from` (any program when 0).
    bool watching = false;
    platform::WindowId late_from = 0;
    std::uint64_t watch_count = 0;  // the change count before the Ctrl+C went out
    platform::Clock::Steady sent{};
};

namespace {

using platform::whole_ms;

// The keys the page hears of: the text and the image's size.
ClipboardSnapshot keys_of(const ClipboardSnapshot& s) {
    ClipboardSnapshot k;
    k.text = s.text;
    k.image_width = s.image_width;
    k.image_height = s.image_height;
    k.unreadable = s.unreadable;
    return k;
}

// Waits for a clipboard that changed to settle: 24 ms without a further change, 220 ms at most
// from `first`. Answers the last change count seen.
std::uint64_t settle(platform::Clipboard& clipboard, platform::Clock& clock, std::uint64_t seen) {
    const auto first_change = clock.now();
    auto stable_since = first_change;
    std::uint64_t last = seen;
    while (clock.now() - first_change < 220ms) {
        clock.sleep_for(12ms);
        const auto n = clipboard.change_count();
        if (n != last) {
            last = n;
            stable_since = clock.now();
        } else if (clock.now() - stable_since >= 24ms) {
            break;
        }
    }
    return last;
}

constexpr std::string_view left_empty = "the clipboard's owner did not hand over its content; the clipboard is left empty";
constexpr std::string_view copied_anew = "the clipboard was copied to again meanwhile; that copy stays";

}  // namespace

ClipboardKeeper::ClipboardKeeper(platform::Clipboard& clipboard, platform::Clock& clock, LogFn log)
    : m_clipboard{clipboard}, m_clock{clock}, m_log{std::move(log)}, m_mark{std::make_unique<Mark>()} {}

ClipboardKeeper::~ClipboardKeeper() = default;

std::unique_lock<std::mutex> ClipboardKeeper::one_trigger_at_a_time() { return std::unique_lock{m_triggers}; }

bool ClipboardKeeper::holds() const {
    std::lock_guard lock{m_mutex};
    return m_held != nullptr;
}

void ClipboardKeeper::drop() {
    m_held.reset();
    m_holder = 0;
    *m_mark = Mark{};
}

// Whether the clipboard still holds what we left there (so that the user's goes back over it), or
// the user's own untouched: a clipboard manager that took our copy over holds the same text, and
// counts as ours. A late copy from the program the open copied from is ours too.
bool ClipboardKeeper::still_ours(std::unique_lock<std::mutex>&) {
    Mark& k = *m_mark;
    const std::uint64_t now = m_clipboard.change_count();
    if (k.watching && k.kind != Mark::Kind::result && now != k.watch_count) {
        if (k.late_from != 0 && !m_clipboard.owned_since_by_program_of(k.watch_count, k.late_from)) return false;
        k.watching = false;
        k.kind = Mark::Kind::copy;
        k.count = now;
        k.copy_text = m_clipboard.read_text().value_or("");
        return true;
    }
    if (now == k.count) return true;
    if (k.kind != Mark::Kind::copy) return false;
    auto text = m_clipboard.read_text();
    return text && *text == k.copy_text;
}

std::uint64_t ClipboardKeeper::take(std::unique_lock<std::mutex>& lock, std::string_view area) {
    const std::uint64_t token = m_next++;
    if (m_held) {
        if (still_ours(lock)) {
            // The user's clipboard is known already: no read of it again, and no wait for the
            // give-back of whoever held it last; this one gives it back instead.
            m_holder = token;
            m_mark->watching = false;
            m_log(fmt::format("{}: the user's clipboard is still held from before; it is given back after this one", area));
            return token;
        }
        m_log(fmt::format("{}: {}", area, copied_anew));
        drop();
    }
    m_held = std::make_shared<Held>();
    m_held->pending = begin_snapshot(m_clipboard);
    // What had come by the beginning: the next open's payload, should it come while another thread
    // reads the rest.
    m_held->so_far = arrived_so_far(m_held->pending);
    *m_mark = Mark{};
    m_mark->count = m_clipboard.change_count();
    m_holder = token;
    return token;
}

ClipboardSnapshot ClipboardKeeper::so_far(Held& held) {
    if (held.finished) return keys_of(*held.finished);
    if (!held.finishing) held.so_far = arrived_so_far(held.pending);
    return held.so_far;
}

ClipboardSnapshot ClipboardKeeper::finish(const std::shared_ptr<Held>& held, std::unique_lock<std::mutex>& lock) {
    while (!held->finished) {
        if (held->finishing) {
            m_cv.wait(lock);
            continue;
        }
        held->finishing = true;
        PendingSnapshot pending = std::move(held->pending);
        lock.unlock();
        ClipboardSnapshot s = finish_snapshot(std::move(pending));  // up to the owner's own limits
        lock.lock();
        held->finished = std::move(s);
        held->finishing = false;
        m_cv.notify_all();
    }
    return *held->finished;
}

std::shared_ptr<ClipboardKeeper::Open> ClipboardKeeper::begin_open(platform::WindowId target) {
    std::unique_lock lock{m_mutex};
    // A pasted result is on the clipboard until its target has read it; not the user's.
    (void)m_cv.wait_for(lock, paste_wait, [&] { return m_keying == 0; });
    const std::uint64_t token = take(lock, "trigger");
    return std::make_shared<Open>(*this, token, target);
}

std::unique_ptr<ClipboardKeeper::Paste> ClipboardKeeper::begin_paste() {
    std::unique_lock lock{m_mutex};
    const std::uint64_t token = take(lock, "apply");
    const Held& h = *m_held;
    const bool restores = h.finished ? !h.finished->empty() : (h.pending.formats != nullptr || !h.pending.alone.empty());
    ++m_keying;
    return std::make_unique<Paste>(*this, token, restores);
}

Result<void> ClipboardKeeper::leave_result(std::string_view text) {
    std::lock_guard lock{m_mutex};
    drop();  // the user asked for the result there: whoever held the clipboard gives nothing back
    return m_clipboard.write_text(text);
}

// ---- an open --------------------------------------------------------------------------------

ClipboardSnapshot ClipboardKeeper::Open::so_far() {
    std::lock_guard lock{m_keeper.m_mutex};
    if (m_keeper.m_holder != m_token) return {};
    return m_keeper.so_far(*m_keeper.m_held);
}

CopyOutcome ClipboardKeeper::Open::copy(const std::function<bool()>& send) {
    auto& k = m_keeper;
    auto& clipboard = k.m_clipboard;
    auto& clock = k.m_clock;
    std::unique_lock lock{k.m_mutex};
    const std::uint64_t seq0 = clipboard.change_count();
    const bool sent_out = send();
    const auto sent = clock.now();
    std::uint64_t seq = clipboard.change_count();
    while (seq == seq0 && clock.now() - sent < 500ms) {
        clock.sleep_for(12ms);
        seq = clipboard.change_count();
    }
    CopyOutcome out;
    const bool mine = k.m_holder == m_token;
    if (seq != seq0) {
        const std::uint64_t last = settle(clipboard, clock, seq);
        out.copied = true;
        if (auto t = clipboard.read_text()) out.text = std::move(*t);
        if (mine) {
            Mark& m = *k.m_mark;
            m.kind = Mark::Kind::copy;
            m.count = last;
            m.copy_text = out.text;
            m.watching = false;
        }
    } else if (sent_out && mine) {
        // Slow programs copy late, busy machines later still: the copy may come after the open.
        Mark& m = *k.m_mark;
        m.watching = true;
        m.late_from = m_target;
        m.watch_count = seq0;
        m.sent = sent;
    }
    return out;
}

std::optional<std::string> ClipboardKeeper::Open::watch_late(std::unique_lock<std::mutex>& lock, const GiveBack& g) {
    auto& k = m_keeper;
    auto& clipboard = k.m_clipboard;
    auto& clock = k.m_clock;
    while (k.m_holder == m_token && k.m_mark->watching) {
        Mark& m = *k.m_mark;
        const std::uint64_t n = clipboard.change_count();
        if (n != m.watch_count) {
            m.watching = false;
            // Another program's copy is the user's own now: nothing of ours to give back over it.
            if (m.late_from != 0 && !clipboard.owned_since_by_program_of(m.watch_count, m.late_from)) return std::nullopt;
            const auto after = whole_ms(clock.now() - m.sent);
            const std::uint64_t last = settle(clipboard, clock, n);
            std::string text = clipboard.read_text().value_or("");
            m.kind = Mark::Kind::copy;
            m.count = last;
            m.copy_text = text;
            k.m_log(fmt::format("trigger: the selection was copied {} ms after the Ctrl+C; the user's clipboard "
                                "goes back over it",
                                after));
            return text;
        }
        const auto waited = clock.now() - m.sent;
        if (waited >= late_copy_at_most || (!g.popover_open.load() && waited >= late_copy_at_least)) {
            m.watching = false;
            return std::nullopt;
        }
        lock.unlock();
        clock.sleep_for(waited < late_copy_at_least ? 12ms : 50ms);
        lock.lock();
    }
    return std::nullopt;
}

void ClipboardKeeper::Open::read_rest(const GiveBack& g) {
    auto& k = m_keeper;
    std::unique_lock lock{k.m_mutex};
    if (k.m_holder != m_token) return;
    auto held = k.m_held;
    ClipboardSnapshot keys = keys_of(k.finish(held, lock));
    if (k.m_holder != m_token) return;  // the next open or a paste took it over meanwhile
    lock.unlock();
    if (g.clipboard_known) g.clipboard_known(keys);
}

void ClipboardKeeper::Open::give_back(const GiveBack& g) {
    auto& k = m_keeper;
    std::unique_lock lock{k.m_mutex};
    if (k.m_holder != m_token) return;
    if (auto late = watch_late(lock, g)) {
        lock.unlock();
        if (g.late_selection) g.late_selection(*late);
        lock.lock();
    }
    if (k.m_holder != m_token) return;
    auto held = k.m_held;
    const ClipboardSnapshot snapshot = k.finish(held, lock);
    if (k.m_holder != m_token) return;
    if (k.m_mark->kind != Mark::Kind::none) {
        if (k.still_ours(lock)) {
            restore_clipboard(k.m_clipboard, snapshot);
            if (snapshot.unreadable) k.m_log(fmt::format("trigger: {}", left_empty));
        } else {
            k.m_log(fmt::format("trigger: {}", copied_anew));
        }
    }
    k.drop();
}

// ---- a paste --------------------------------------------------------------------------------

ClipboardKeeper::Paste::~Paste() { (void)end(); }

Result<void> ClipboardKeeper::Paste::write(std::string_view text) {
    auto& k = m_keeper;
    std::lock_guard lock{k.m_mutex};
    auto r = k.m_clipboard.write_text(text);
    m_written = k.m_clipboard.change_count();
    if (r && k.m_holder == m_token) {
        Mark& m = *k.m_mark;
        m.kind = Mark::Kind::result;
        m.count = m_written;
        m.watching = false;
    }
    return r;
}

bool ClipboardKeeper::Paste::end() {
    if (m_ended) return false;
    m_ended = true;
    auto& k = m_keeper;
    std::unique_lock lock{k.m_mutex};
    // The target has had its Ctrl+V: a trigger need not wait for this paste any longer.
    --k.m_keying;
    k.m_cv.notify_all();
    if (k.m_holder != m_token) return false;
    auto held = k.m_held;
    const ClipboardSnapshot snapshot = k.finish(held, lock);
    if (k.m_holder != m_token) return false;
    bool back = false;
    switch (k.m_mark->kind) {
    case Mark::Kind::result: back = k.m_clipboard.change_count() == k.m_mark->count; break;
    case Mark::Kind::copy: back = k.still_ours(lock); break;  // our result never made it there
    case Mark::Kind::none: break;
    }
    if (back) restore_clipboard(k.m_clipboard, snapshot);
    k.drop();
    return back && snapshot.unreadable;
}

}  // namespace korvana::hotkey
