#include "hotkey/apply.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "hotkey/testing/recording_shell.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/fake/virtual_clock.h"

namespace korvana {
namespace {

using namespace platform;
using namespace std::chrono_literals;

constexpr WindowId editor = 0x400007;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

struct Rig {
    VirtualClock clock;
    FakeClipboard clipboard;
    FakeInputInjector input;
    FakeDesktop desktop;
    hotkey::testing::RecordingShell shell;
    std::atomic<bool> popover_open{true};
    std::vector<std::string> logs;
    std::vector<std::function<void()>> spawned;
    hotkey::ClipboardKeeper keeper{clipboard, clock, [this](std::string_view l) { logs.emplace_back(l); }};
    PasteDeps deps{clock, clipboard, input, desktop, keeper};
    Spawner spawn = [this](std::function<void()> f) { spawned.push_back(std::move(f)); };
    ApplyApp app(WindowId target) {
        return ApplyApp{shell, [this](std::string_view l) { logs.emplace_back(l); }, popover_open, target};
    }
    Rig() {
        desktop.add_window(editor, {.pid = 99});
        desktop.add_window(0x500000, {.pid = 5});
        desktop.set_foreground(0x500000);  // the popover just went away; something else is in front
        target_reads_at_once();
    }
    // The target answers Ctrl+V by fetching the clipboard at once.
    void target_reads_at_once() { input.on_chord = [this](Chord) { clipboard.fetch(); }; }
};

TEST(apply, answers_before_the_paste_then_pastes_and_restores) {
    Rig r;
    r.clipboard.set_text("user's clip");
    apply(r.app(editor), r.deps, "Grüße", r.spawn);
    // The command has answered: the popover is gone, nothing is read or pasted yet.
    EXPECT_FALSE(r.popover_open.load());
    EXPECT_TRUE(r.logs.empty());
    EXPECT_EQ(r.clipboard.reads_begun(), 0);
    EXPECT_EQ(r.shell.call_log(), std::vector<std::string>{"hide popover"});
    ASSERT_EQ(r.shell.emitted().size(), 1u);
    EXPECT_EQ(r.shell.emitted()[0].event, "korvana-hidden");
    EXPECT_EQ(r.shell.emitted()[0].target, "popover");
    EXPECT_TRUE(r.input.sent().empty());
    EXPECT_TRUE(r.clipboard.writes().empty());
    ASSERT_EQ(r.spawned.size(), 1u);

    FakeClipboard::Content at_paste;
    r.input.on_chord = [&](Chord) {
        at_paste = r.clipboard.content();
        r.clipboard.fetch();
    };
    r.spawned[0]();
    EXPECT_EQ(at_paste, FakeClipboard::Content{std::string("Grüße")});
    EXPECT_EQ(r.input.sent(), std::vector<Chord>{Chord::paste});
    EXPECT_EQ(r.desktop.foreground(), editor);
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("user's clip")});
    EXPECT_EQ(r.logs, (std::vector<std::string>{"apply: paste 5 chars, target=4194311 (-), restore_clip=true",
                                                "apply: pasted"}));
}

TEST(apply, paste_cases) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> before;  // the user's clipboard and the target's behaviour
        WindowId target;
        std::optional<FakeClipboard::Content> after;
        std::chrono::milliseconds min_time;
    };
    const ClipboardImage img{2, 2, std::vector<std::uint8_t>(16, 9)};
    const std::vector<ClipboardTarget> files = {
        {"text/uri-list", "text/uri-list", 8, bytes("file:///home/u/a.txt\r\n")},
        {"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8, bytes("copy\nfile:///home/u/a.txt")},
        {"UTF8_STRING", "UTF8_STRING", 8, bytes("/home/u/a.txt")},
    };
    const Case cases[] = {
        {"an image clipboard is put back with its size",
         [&](Rig& r) { r.clipboard.set_image(img); }, editor, FakeClipboard::Content{img}, 120ms + 380ms},
        {"no restore when the target wrote the clipboard in answer to Ctrl+V",
         [](Rig& r) {
             r.clipboard.set_text("mine");
             r.input.on_chord = [&r](Chord) {
                 r.clipboard.fetch();
                 r.clock.at(50ms, [&r] { r.clipboard.set_text("app's own"); });
             };
         },
         editor, FakeClipboard::Content{std::string("app's own")}, 500ms},
        {"nothing readable on the clipboard: it is left empty, not holding the pasted text",
         [](Rig& r) { r.clipboard.set_unreadable(); }, editor, FakeClipboard::Content{}, 500ms},
        {"an owner that never answers: the clipboard is left empty",
         [](Rig& r) {
             r.clipboard.set_text("mine");
             r.clipboard.fail_reads(true);
         },
         editor, FakeClipboard::Content{}, 500ms},
        {"no remembered window: the full 600 ms wait, then the paste",
         [](Rig& r) { r.clipboard.set_text("mine"); }, 0, FakeClipboard::Content{std::string("mine")},
         120ms + 600ms + 380ms},
        {"a target that reads the paste 800 ms late still gets it; the restore follows its read",
         [](Rig& r) {
             r.clipboard.set_text("mine");
             r.input.on_chord = [&r](Chord) {
                 r.clock.at(800ms, [&r] {
                     EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("result")});
                     r.clipboard.fetch();
                 });
             };
         },
         editor, FakeClipboard::Content{std::string("mine")}, 120ms + 80ms + 800ms},
        {"a target that never reads: the restore comes 2 s after Ctrl+V",
         [](Rig& r) {
             r.clipboard.set_text("mine");
             r.input.on_chord = [](Chord) {};
         },
         editor, FakeClipboard::Content{std::string("mine")}, 120ms + 80ms + 2000ms},
        {"copied files are given back with every format",
         [&](Rig& r) { r.clipboard.set_targets(files); }, editor, FakeClipboard::Content{files}, 500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.before(r);
        const auto t0 = r.clock.now();
        apply(r.app(c.target), r.deps, "result", r.spawn);
        ASSERT_EQ(r.spawned.size(), 1u);
        r.spawned[0]();
        EXPECT_EQ(r.clipboard.content(), c.after);
        EXPECT_EQ(r.input.sent(), std::vector<Chord>{Chord::paste});
        EXPECT_GE(r.clock.now() - t0, c.min_time);
        EXPECT_LT(r.clock.now() - t0, c.min_time + 30ms);
    }
}

// A Replace chosen while the trigger still gives the user's clipboard back (its owner is slow
// to send the rest): the paste takes the keeper's snapshot of the user's clipboard over instead of
// reading the trigger's copy for it, and gives it back after the paste; the trigger's give-back,
// once its owner has sent everything, gives nothing back a second time.
TEST(apply, a_paste_during_the_triggers_give_back_gives_the_users_clipboard_back) {
    const std::vector<ClipboardTarget> users = {{"UTF8_STRING", "UTF8_STRING", 8, bytes("user")}};
    Rig r;
    r.clipboard.set_targets(users);
    auto open = r.keeper.begin_open(editor);
    (void)open->copy([&] {
        r.clipboard.set_text("the selection");  // the application's answer to Ctrl+C
        return true;
    });
    std::atomic<bool> popover_open{true};
    apply(r.app(editor), r.deps, "RESULT", r.spawn);
    ASSERT_EQ(r.spawned.size(), 1u);
    r.spawned[0]();  // the paste, before the trigger's give-back has run
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{users});
    EXPECT_EQ(r.logs.front(), "apply: the user's clipboard is still held from before; it is given back after this one");
    open->give_back({popover_open, {}, {}});
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{users});
    EXPECT_EQ(r.clipboard.writes(), (std::vector<FakeClipboard::Content>{std::string("RESULT"), users}));
    EXPECT_FALSE(r.keeper.holds());
}

// The snapshot of the user's clipboard is read on the paste thread, never on the thread that
// runs the command (the main loop): an owner that stalls there would freeze every window.
TEST(apply, the_users_clipboard_is_read_on_the_paste_thread) {
    Rig r;
    r.clipboard.set_text("user's clip");
    std::vector<std::thread::id> readers;
    r.clipboard.on_read = [&] { readers.push_back(std::this_thread::get_id()); };
    apply(r.app(editor), r.deps, "result", r.spawn);
    EXPECT_TRUE(readers.empty()) << "the command read the clipboard";
    ASSERT_EQ(r.spawned.size(), 1u);
    std::thread paste(r.spawned[0]);
    const auto paste_id = paste.get_id();
    paste.join();
    ASSERT_FALSE(readers.empty());
    for (const auto& id : readers) EXPECT_EQ(id, paste_id);
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("user's clip")});
}

// A result that cannot be put on the clipboard is not pasted: no Ctrl+V (it would paste whatever
// the clipboard holds over the user's text), the clipboard is the user's as before, the log says
// why, and the popover comes back with the result and the reason.
TEST(apply, a_result_that_cannot_be_written_sends_no_keys_and_comes_back) {
    for (bool during_give_back : {false, true}) {
        SCOPED_TRACE(during_give_back ? "while the trigger's copy is still on the clipboard" : "after the give-back");
        Rig r;
        r.clipboard.set_text("user's clip");
        std::shared_ptr<hotkey::ClipboardKeeper::Open> open;
        if (during_give_back) {
            open = r.keeper.begin_open(editor);
            (void)open->copy([&] {
                r.clipboard.set_text("the selection");
                return true;
            });
        }
        r.clipboard.fail_writes(true);
        apply(r.app(editor), r.deps, "RESULT", r.spawn);
        ASSERT_EQ(r.spawned.size(), 1u);
        r.spawned[0]();
        EXPECT_TRUE(r.input.sent().empty()) << "Ctrl+V was sent";
        EXPECT_TRUE(std::any_of(r.logs.begin(), r.logs.end(), [](const std::string& l) {
            return l.starts_with("apply: not pasted — the result could not be put on the clipboard (");
        }));
        EXPECT_EQ(std::count(r.logs.begin(), r.logs.end(), "apply: pasted"), 0);
        EXPECT_TRUE(r.popover_open.load());
        EXPECT_EQ(r.shell.call_log(), (std::vector<std::string>{"hide popover", "show popover", "focus popover"}));
        const auto e = r.shell.emitted();
        ASSERT_EQ(e.size(), 2u);
        EXPECT_EQ(e[1].event, "korvana-paste-failed");
        EXPECT_EQ(e[1].target, "popover");
        EXPECT_EQ(nlohmann::json::parse(e[1].payload)["reason"], "clipboard_write");
        if (during_give_back) {
            // The copy of the selection is still ours to take back: with writes failing it cannot
            // be, and nothing else was put there.
            EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("the selection")});
        } else {
            EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("user's clip")});
        }
        EXPECT_TRUE(r.clipboard.writes().empty());
        EXPECT_FALSE(r.keeper.holds());
    }
}

TEST(apply, restore_flag_in_the_log) {
    Rig r;
    r.clipboard.set_unreadable();
    apply(r.app(0), r.deps, "x", r.spawn);
    r.spawned.at(0)();
    EXPECT_EQ(r.logs.at(0), "apply: paste 1 chars, target=0 (-), restore_clip=false");
}

TEST(apply, two_applies_each_restore_their_own_snapshot) {
    Rig r;
    r.clipboard.set_text("A");
    apply(r.app(editor), r.deps, "first", r.spawn);
    r.clipboard.set_text("B");  // the user copies between the two
    apply(r.app(editor), r.deps, "second", r.spawn);
    ASSERT_EQ(r.spawned.size(), 2u);
    // The second paste runs inside the first one's wait after Ctrl+V: the two overlap.
    std::vector<FakeClipboard::Content> at_paste;
    r.input.on_chord = [&](Chord) {
        at_paste.push_back(r.clipboard.content());
        r.clipboard.fetch();
        if (at_paste.size() == 1) r.clock.at(10ms, [&] { r.spawned[1](); });
    };
    r.spawned[0]();
    EXPECT_EQ(at_paste, (std::vector<FakeClipboard::Content>{std::string("first"), std::string("second")}));
    // The second restored its own snapshot; the first saw the second's write and left it alone.
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("B")});
    EXPECT_EQ(r.clipboard.writes(), (std::vector<FakeClipboard::Content>{std::string("first"), std::string("second"),
                                                                          std::string("B")}));
    EXPECT_EQ(std::count(r.logs.begin(), r.logs.end(), "apply: pasted"), 2);
    EXPECT_FALSE(r.keeper.holds()) << "the user's clipboard was given back";
}

TEST(apply, restore_clip_counts_other_formats) {
    Rig r;
    r.clipboard.set_targets({{"text/html", "text/html", 8, bytes("<b>x</b>")}});
    apply(r.app(0), r.deps, "x", r.spawn);
    r.spawned.at(0)();
    EXPECT_EQ(r.logs.at(0), "apply: paste 1 chars, target=0 (-), restore_clip=true");
}

TEST(apply, set_clipboard_result_leaves_the_text_and_returns_the_focus) {
    Rig r;
    r.clipboard.set_text("user's");
    set_clipboard_result(r.app(editor), r.deps, "héllo", r.spawn);
    EXPECT_FALSE(r.popover_open.load());
    EXPECT_EQ(r.shell.emitted().at(0).event, "korvana-hidden");
    ASSERT_EQ(r.spawned.size(), 1u);
    // The write and then the focus, off the command's thread.
    r.desktop.on_force_foreground = [&](WindowId) {
        EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("héllo")}) << "focus before the write";
    };
    EXPECT_TRUE(r.logs.empty()) << "said before it was written";
    r.spawned[0]();
    EXPECT_EQ(r.logs, std::vector<std::string>{"clipboard mode: wrote 5 chars"});
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("héllo")});
    EXPECT_EQ(r.desktop.foreground(), editor);
    EXPECT_TRUE(r.input.sent().empty());
}

// Without a window manager and with the focus following the pointer when the popover opened, the
// paste still lands in the target (focused for it), and afterwards the focus follows the pointer
// again, as it did before: the copy path gives it back the same way.
TEST(apply, a_focus_that_followed_the_pointer_follows_it_again_after_the_paste_or_copy) {
    for (bool paste : {true, false}) {
        SCOPED_TRACE(paste ? "paste" : "copy");
        Rig r;
        r.desktop.set_window_manager(false);
        r.desktop.set_focus_follows_pointer(true);
        r.clipboard.set_text("user's clip");
        r.input.on_chord = [&](Chord) {
            EXPECT_EQ(r.desktop.foreground(), editor) << "the keys went elsewhere";
            EXPECT_EQ(r.desktop.pointer_returns(), 0u) << "the focus left the target before its keys";
            r.clipboard.fetch();
        };
        ApplyApp app = r.app(editor);
        app.focus_followed_pointer = true;
        if (paste)
            apply(app, r.deps, "Grüße", r.spawn);
        else
            set_clipboard_result(app, r.deps, "Grüße", r.spawn);
        ASSERT_EQ(r.spawned.size(), 1u);
        r.spawned[0]();
        EXPECT_EQ(r.input.sent(), paste ? std::vector<Chord>{Chord::paste} : std::vector<Chord>{});
        EXPECT_EQ(r.desktop.pointer_returns(), 1u);
        EXPECT_TRUE(r.desktop.focus_follows_pointer());
        EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string(paste ? "user's clip" : "Grüße")});
    }
}

}  // namespace
}  // namespace korvana
