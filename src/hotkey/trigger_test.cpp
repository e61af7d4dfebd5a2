#include "hotkey/trigger.h"

#include <gtest/gtest.h>

#include <thread>

#include "hotkey/apply.h"
#include "hotkey/testing/recording_shell.h"
#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/fake/virtual_clock.h"

namespace korvana::hotkey {
namespace {

using namespace platform;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr WindowId editor = 0x400007, popover = 0x600001;
constexpr std::uint32_t own_pid = 4242;

struct Rig {
    VirtualClock clock;
    FakeClipboard clipboard;
    FakeInputInjector input;
    FakeDesktop desktop;
    FakeAccessibility a11y;
    testing::RecordingShell shell;
    std::atomic<bool> install_in_flight{false};
    std::atomic<bool> popover_open{false};
    WindowId paste_target = 0;
    bool followed_pointer = false;
    std::vector<std::string> logs;
    std::optional<std::string> token = "tok-1";
    std::optional<std::string> update_version;
    ClipboardKeeper keeper{clipboard, clock, [this](std::string_view l) { logs.emplace_back(l); }};
    HotkeyPlatform pf{clock, clipboard, input, desktop, a11y, keeper};
    TriggerApp app{shell,
                   [this](std::string_view l) { logs.emplace_back(l); },
                   "dev-1",
                   "http://127.0.0.1:8787",
                   "key-1",
                   install_in_flight,
                   popover_open,
                   [this](WindowId w, bool pointer) {
                       paste_target = w;
                       followed_pointer = pointer;
                   },
                   [] { return TriggerSettings{"dark", "en", Json::object(), false}; },
                   [this] { return update_version; },
                   [this] { return token; },
                   own_pid};

    Rig() {
        shell.popover_handle = popover;
        desktop.add_window(editor, {.pid = 99, .window_class = "Gedit", .monitor = ScreenRect{0, 0, 1280, 800}});
        desktop.add_window(popover, {.pid = own_pid, .window_class = "Korvana"});
        desktop.set_foreground(editor);
        desktop.set_cursor(ScreenPoint{50, 60});
        a11y.script_facts({FocusedFacts{.has_editable_text = true, .editable = true}});
        a11y.set_boxes(std::vector<double>{10, 20, 30, 5});
    }
    // The focused application answers Ctrl+C by writing each text after its delay.
    void app_copies(std::vector<std::pair<std::chrono::milliseconds, std::string>> writes) {
        input.on_chord = [this, writes](Chord c) {
            if (c != Chord::copy) return;
            for (const auto& [delay, text] : writes)
                clock.at(delay, [this, text] { clipboard.set_text_from(editor, text); });
        };
    }
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const auto& e : shell.emitted()) out.push_back(e.event);
        return out;
    }
    std::size_t count_logged(std::string_view line) const {
        return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), line));
    }
    Json opened() const {
        auto e = shell.emitted();
        for (auto& x : e)
            if (x.event == "korvana-open") return Json::parse(x.payload);
        return nullptr;
    }
    bool logged(std::string_view line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
    void run() { run_trigger(app, pf); }
};

TEST(trigger, capture_cases) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::chrono::milliseconds, std::string>> app_writes;
        std::string selected_text;
        bool has_selection;
        std::string log_line;
        bool rect_probed;
    };
    const Case cases[] = {
        {"no selection: nothing copied",
         {}, "", false, "trigger: has_selection=false selection_len=0 copied=false replaceable=true", false},
        {"blanks and line breaks only",
         {{3ms, " \n\t \n"}}, "", false, "trigger: has_selection=false selection_len=0 copied=true replaceable=true",
         false},
        {"text keeps its blanks, length counts the trimmed bytes",
         {{3ms, "  Hello  "}}, "  Hello  ", true,
         "trigger: has_selection=true selection_len=5 copied=true replaceable=true", true},
        {"non-ASCII blanks are trimmed too",
         {{3ms, "\xC2\xA0Gr\xC3\xBC\xC3\x9F" "e\xE3\x80\x80"}}, "\xC2\xA0Gr\xC3\xBC\xC3\x9F" "e\xE3\x80\x80", true,
         "trigger: has_selection=true selection_len=7 copied=true replaceable=true", true},
        {"a double write is read last",
         {{3ms, "first"}, {30ms, "second"}}, "second", true,
         "trigger: has_selection=true selection_len=6 copied=true replaceable=true", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.clipboard.set_text("user's own text");
        const auto writes_before = r.clipboard.writes().size();
        r.app_copies(c.app_writes);
        const auto t0 = r.clock.now();
        auto captured = t0;
        auto log = r.app.log;
        r.app.log = [&](std::string_view l) {
            if (l.starts_with("trigger: has_selection=")) captured = r.clock.now();
            log(l);
        };
        r.run();
        auto p = r.opened();
        ASSERT_TRUE(p.is_object());
        EXPECT_EQ(p["selectedText"], c.selected_text);
        EXPECT_EQ(p["hasSelection"], c.has_selection);
        EXPECT_EQ(p["clipboardText"], "user's own text");
        EXPECT_TRUE(r.logged(c.log_line)) << c.log_line;
        EXPECT_EQ(r.a11y.boxes_asked() > 0, c.rect_probed);
        EXPECT_EQ(p["selX"].is_null(), !c.rect_probed);
        EXPECT_EQ(r.input.sent(), std::vector<Chord>{Chord::copy});
        // The user's clipboard is what it was, whether or not we had to put it back.
        EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("user's own text")});
        if (c.app_writes.empty()) {
            EXPECT_EQ(r.clipboard.writes().size(), writes_before);  // never touched
            EXPECT_GE(captured - t0, 500ms);                        // the full copy wait
            EXPECT_LT(captured - t0, 520ms);
        } else {
            EXPECT_EQ(r.clipboard.writes().size(), writes_before + 1);  // one restore
        }
        EXPECT_EQ(r.paste_target, editor);
        EXPECT_TRUE(r.popover_open.load());
        EXPECT_TRUE(r.logged("trigger: popover shown"));
    }
}

TEST(trigger, settle_waits_for_the_last_write_but_not_past_220_ms) {
    Rig r;
    r.clipboard.set_text("old");
    // An application that keeps rewriting every 20 ms for a second.
    std::vector<std::pair<std::chrono::milliseconds, std::string>> writes;
    for (int i = 0; i < 50; ++i) writes.push_back({std::chrono::milliseconds{3 + 20 * i}, "v" + std::to_string(i)});
    r.app_copies(writes);
    r.run();
    auto text = r.opened()["selectedText"].get<std::string>();
    int n = std::stoi(text.substr(1));
    EXPECT_GE(n, 9);   // it kept waiting while the writes went on...
    EXPECT_LE(n, 12);  // ...but stopped about 220 ms after the first change
}

TEST(trigger, image_clipboard_is_reported_and_put_back) {
    Rig r;
    ClipboardImage img{3, 2, std::vector<std::uint8_t>(24, 0x7F)};
    r.clipboard.set_image(img);
    r.app_copies({{5ms, "picked"}});
    r.run();
    auto p = r.opened();
    EXPECT_EQ(p["clipboardText"], "");
    EXPECT_EQ(p["clipboardImage"], true);
    EXPECT_EQ(p["clipboardImagePixels"], 6);
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{img});
}

// An owner offering an image among its formats: the read of them begins before the copy and ends
// after it, and the popover hears of the image by its size.
TEST(trigger, formats_are_read_across_the_copy_and_their_image_reported) {
    Rig r;
    const std::vector<ClipboardTarget> formats = {{"image/png", "image/png", 8, {0x89, 'P', 'N', 'G'}},
                                                  {"image/bmp", "image/bmp", 8, {}, "image/png"}};
    r.clipboard.set_targets(formats);
    r.clipboard.set_image_size(1920, 1080);
    int begun_at_copy = -1, finished_at_copy = -1;
    r.input.on_chord = [&](Chord) {
        begun_at_copy = r.clipboard.reads_begun();
        finished_at_copy = r.clipboard.reads_finished();
        r.clock.at(5ms, [&] { r.clipboard.set_text("picked"); });
    };
    r.run();
    EXPECT_EQ(begun_at_copy, 1);
    EXPECT_EQ(finished_at_copy, 0);
    EXPECT_EQ(r.clipboard.reads_finished(), 1);
    auto p = r.opened();
    EXPECT_EQ(p["selectedText"], "picked");
    EXPECT_EQ(p["clipboardText"], "");
    EXPECT_EQ(p["clipboardImage"], true);
    EXPECT_EQ(p["clipboardImagePixels"], 1920 * 1080);
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{formats});
}

// The popover opens with what of the user's clipboard has come; what its owner sends later (an
// image encoded on request, a large text) is read after the show, given back, and told to the page.
TEST(trigger, the_popover_opens_before_the_late_formats_and_hears_of_them_after) {
    Rig r;
    const std::vector<ClipboardTarget> formats = {{"text/html", "text/html", 8, {'<', 'b', '>'}},
                                                  {"UTF8_STRING", "UTF8_STRING", 8, {'l', 'a', 't', 'e'}}};
    r.clipboard.set_targets(formats);
    r.clipboard.arrive_at_finish(true);
    bool open_before_finish = false;
    r.clipboard.on_finish = [&] { open_before_finish = r.opened().is_object() && r.popover_open.load(); };
    r.app_copies({{5ms, "picked"}});
    r.run();
    EXPECT_TRUE(open_before_finish);
    EXPECT_EQ(r.opened()["clipboardText"], "");
    const auto emitted = r.shell.emitted();
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[1].event, "korvana-clipboard");
    EXPECT_EQ(emitted[1].payload, R"({"clipboardText":"late","clipboardImage":false,"clipboardImagePixels":0})");
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{formats});
}

// Nothing on the clipboard, or nothing its owner would hand over: after the open the clipboard is
// empty, never holding the selection the copy put there, and a failed owner is logged once.
TEST(trigger, a_clipboard_that_held_nothing_readable_is_left_empty) {
    const std::string left_empty = "trigger: the clipboard's owner did not hand over its content; the clipboard is left empty";
    struct Case {
        const char* name;
        std::function<void(Rig&)> before;
        std::size_t logged;
    };
    const Case cases[] = {
        {"a clipboard never set", [](Rig&) {}, 0},
        {"an owner that never answers", [](Rig& r) { r.clipboard.set_text("the user's"); r.clipboard.fail_reads(true); }, 1},
        {"an owner that dies mid-transfer",
         [](Rig& r) {
             r.clipboard.set_targets({{"UTF8_STRING", "UTF8_STRING", 8, {'a', 'b'}}});
             r.clipboard.break_transfers(true);
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        c.before(r);
        r.app_copies({{5ms, "picked"}});
        r.run();
        EXPECT_EQ(r.opened()["selectedText"], "picked");
        EXPECT_EQ(r.opened()["clipboardText"], "");
        EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{}) << "not the selection";
        EXPECT_FALSE(r.clipboard.read_text());
        EXPECT_EQ(static_cast<std::size_t>(std::count(r.logs.begin(), r.logs.end(), left_empty)), c.logged);
    }
}

// A result the page left on the clipboard while the user's was still coming stays there, and so
// does what the user copied anew meanwhile; a clipboard manager that took our copy over meanwhile
// does not keep the user's clipboard away.
TEST(trigger, the_late_restore_keeps_a_result_or_a_new_copy_left_meanwhile) {
    const std::vector<ClipboardTarget> users = {{"UTF8_STRING", "UTF8_STRING", 8, {'u', 's', 'e', 'r'}}};
    const ClipboardImage screenshot{2, 1, std::vector<std::uint8_t>(8, 0x7f)};
    const std::string kept = "trigger: the clipboard was copied to again meanwhile; that copy stays";
    struct Case {
        const char* name;
        std::function<void(Rig&)> meanwhile;
        FakeClipboard::Content after;
        bool logged;
    };
    const Case cases[] = {
        {"a result left on the clipboard",
         [](Rig& r) { (void)r.keeper.leave_result("the result"); }, std::string("the result"), false},
        {"a clipboard manager owning the copy", [](Rig& r) { r.clipboard.set_text("picked"); }, users, false},
        {"a new copy of text", [](Rig& r) { r.clipboard.set_text("copied anew"); }, std::string("copied anew"), true},
        {"a new copy of an image", [&](Rig& r) { r.clipboard.set_image(screenshot); }, screenshot, true},
        {"a new copy whose owner does not answer",
         [](Rig& r) {
             r.clipboard.set_text("copied anew");
             r.clipboard.fail_reads(true);
         },
         std::string("copied anew"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.clipboard.set_targets(users);
        r.clipboard.on_finish = [&] { c.meanwhile(r); };
        r.app_copies({{5ms, "picked"}});
        r.run();
        EXPECT_EQ(r.clipboard.content(), c.after);
        EXPECT_EQ(r.logged(kept), c.logged);
        EXPECT_EQ(r.opened()["selectedText"], "picked");
        EXPECT_FALSE(r.keeper.holds());
    }
}

// The give-back runs where the app's spawner puts it, after the trigger has returned: the thread
// that runs triggers, Escapes and clicks is free meanwhile, and the keeper holds the user's
// clipboard until it is back.
TEST(trigger, the_give_back_follows_the_trigger_off_its_thread) {
    const std::vector<ClipboardTarget> users = {{"UTF8_STRING", "UTF8_STRING", 8, {'u', 's', 'e', 'r'}}};
    Rig r;
    r.clipboard.set_targets(users);
    std::vector<std::function<void()>> give_back;
    r.app.spawn = [&](std::function<void()> f) { give_back.push_back(std::move(f)); };
    r.app_copies({{5ms, "picked"}});
    r.run();
    ASSERT_EQ(give_back.size(), 2u);
    EXPECT_TRUE(r.popover_open.load());
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("picked")});
    EXPECT_TRUE(r.keeper.holds());
    for (auto& f : give_back) f();
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{users});
    EXPECT_FALSE(r.keeper.holds());
}

TEST(trigger, refusals_touch_nothing) {
    struct Case {
        const char* name;
        bool install;
        bool open;
        WindowId foreground;
        std::string line;
    };
    const Case cases[] = {
        {"install in flight", true, false, editor, "trigger: ignored — an update install is in flight"},
        {"popover open and focused", false, true, popover, "trigger: ignored — Korvana itself is focused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.clipboard.set_text("keep");
        r.install_in_flight = c.install;
        r.popover_open = c.open;
        r.desktop.set_foreground(c.foreground);
        r.app_copies({{3ms, "x"}});
        r.run();
        EXPECT_EQ(r.logs, std::vector<std::string>{c.line});
        EXPECT_TRUE(r.input.sent().empty());
        EXPECT_TRUE(r.clipboard.writes().empty());
        EXPECT_TRUE(r.shell.emitted().empty());
        EXPECT_EQ(r.paste_target, 0u);
    }
    // Open, but the user is in another application: a new trigger runs and re-opens it.
    Rig r;
    r.popover_open = true;
    r.app_copies({{3ms, "again"}});
    r.run();
    EXPECT_EQ(r.opened()["selectedText"], "again");
}

// Asked up to four times while the editor is on the accessibility bus; an editor that is not is
// answered at once, and without its selection box. With no way to paste, nothing is replaceable.
TEST(trigger, replaceable_is_asked_up_to_four_times_of_an_application_on_the_bus) {
    struct Case {
        const char* name;
        std::deque<std::optional<FocusedFacts>> answers;
        bool on_bus;
        bool can_paste;
        bool replaceable;
        int asked;
        int boxes_asked;
    };
    const FocusedFacts yes{.editable = true}, no{};
    const Case cases[] = {
        {"first answer", {yes}, true, true, true, 1, 1},
        {"late focus event", {no, no, yes}, true, true, true, 3, 1},
        {"never editable", {no}, true, true, false, 4, 1},
        {"nothing focused yet", {std::nullopt}, true, true, false, 4, 1},
        {"not on the bus", {yes}, false, true, false, 1, 0},
        {"no way to paste", {yes}, true, false, false, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.a11y.script_facts(c.answers);
        r.a11y.set_absent(!c.on_bus);
        r.a11y.set_app_pid(99);  // the editor's
        r.app.can_paste = c.can_paste;
        r.app_copies({{3ms, "x"}});
        const auto t0 = r.clock.now();
        r.run();
        EXPECT_EQ(r.opened()["replaceable"], c.replaceable);
        EXPECT_EQ(r.a11y.facts_asked(), c.asked);
        EXPECT_EQ(r.a11y.boxes_asked(), c.boxes_asked);
        EXPECT_EQ(r.opened()["selX"].is_null(), !c.on_bus);
        for (auto pid : r.a11y.asked_pids()) EXPECT_EQ(pid, 99u) << "asked about another process";
        if (!c.on_bus) {
            EXPECT_LT(r.clock.now() - t0, 100ms) << "waited for an application that is not on the bus";
        }
    }
}

// Without a window manager the focus may follow the pointer: the window under it is the target
// (the desktop answers it as the foreground), and the trigger remembers that the focus followed the
// pointer, read before the popover takes the focus.
TEST(trigger, remembers_a_focus_that_followed_the_pointer) {
    for (bool follows : {true, false}) {
        SCOPED_TRACE(follows);
        Rig r;
        r.desktop.set_window_manager(false);
        r.desktop.set_focus_follows_pointer(follows);
        r.app_copies({{3ms, "x"}});
        r.run();
        EXPECT_EQ(r.paste_target, editor);
        EXPECT_EQ(r.followed_pointer, follows);
        EXPECT_EQ(r.desktop.focus_requests(), std::vector<WindowId>{popover});
        EXPECT_EQ(r.opened()["replaceable"], true);
    }
}

// In a terminal, and in an editor that takes Ctrl+C as a command of its own, no key is sent: the
// highlight is the selection, and it counts only when that program itself made it (another
// program's highlighted text is not what the user selected there).
TEST(trigger, a_terminal_or_a_command_key_editor_is_read_by_its_highlight_without_keys) {
    constexpr WindowId other_program = 0x700001;
    struct Case {
        const char* name;
        const char* window_class;
        WindowId owner;
        std::string selected_text;
        std::string log_line;
    };
    const Case cases[] = {
        {"highlighted in the terminal", "XTerm", editor, "ls -la",
         "trigger: has_selection=true selection_len=6 copied=false replaceable=false"},
        {"highlighted in another program", "XTerm", other_program, "",
         "trigger: has_selection=false selection_len=0 copied=false replaceable=false"},
        {"the region of Emacs", "Emacs", editor, "ls -la",
         "trigger: has_selection=true selection_len=6 copied=false replaceable=false"},
        {"the visual selection of gvim", "Gvim", editor, "ls -la",
         "trigger: has_selection=true selection_len=6 copied=false replaceable=false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.desktop.add_window(editor, {.pid = 99, .window_class = c.window_class});
        r.clipboard.set_text("user clip");
        r.clipboard.set_primary("ls -la", c.owner);
        r.run();
        auto p = r.opened();
        EXPECT_EQ(p["selectedText"], c.selected_text);
        EXPECT_EQ(p["hasSelection"], !c.selected_text.empty());
        EXPECT_EQ(p["replaceable"], false);
        EXPECT_EQ(p["clipboardText"], "user clip");
        EXPECT_TRUE(r.input.sent().empty());
        EXPECT_TRUE(r.clipboard.writes().empty());
        EXPECT_EQ(r.a11y.facts_asked(), 0);
        EXPECT_TRUE(r.logged(c.log_line)) << c.log_line;
        EXPECT_FALSE(r.keeper.holds());
    }
}

TEST(trigger, missing_popover_stops_after_the_restore) {
    Rig r;
    r.shell.has_popover = false;
    r.clipboard.set_text("mine");
    r.app_copies({{3ms, "sel"}});
    r.run();
    EXPECT_TRUE(r.logged("trigger: popover window not found"));
    EXPECT_FALSE(r.popover_open.load());
    EXPECT_EQ(r.paste_target, editor);
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("mine")});
    EXPECT_TRUE(r.shell.emitted().empty());
}

TEST(trigger, show_focus_then_foreground_then_open) {
    Rig r;
    r.app_copies({{3ms, "x"}});
    r.run();
    EXPECT_EQ(r.shell.call_log(), (std::vector<std::string>{"show popover", "focus popover"}));
    EXPECT_EQ(r.desktop.focus_requests(), std::vector<WindowId>{popover});
    auto e = r.shell.emitted();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].target, "*");  // every window
}

TEST(trigger, open_payload_golden_bytes) {
    OpenPayload p;
    p.selected_text = "  Hello  ";
    p.clipboard_text = "old \"clip\"";
    p.has_selection = true;
    p.device_id = "d-1";
    p.backend_url = "http://127.0.0.1:8787";
    p.api_key = "k";
    p.api_token = "";
    p.replaceable = true;
    p.theme = "dark";
    p.app_lang = "en";
    p.action_config = Json::parse(R"({"zeta":1,"alpha":[true,null]})");
    p.monitor = {0, 0, 1280, 800};
    p.cursor = ScreenPoint{-5, 7};
    p.selection = ScreenRect{0, 20, 100, 15};
    EXPECT_EQ(open_payload_json(p).dump(),
              R"({"selectedText":"  Hello  ","clipboardText":"old \"clip\"","clipboardImage":false,)"
              R"("clipboardImagePixels":0,"hasSelection":true,"deviceId":"d-1","backendUrl":"http://127.0.0.1:8787",)"
              R"("apiKey":"k","apiToken":"","replaceable":true,"updateVersion":null,"theme":"dark","appLang":"en",)"
              R"("actionConfig":{"alpha":[true,null],"zeta":1},"preferLocal":false,"monX":0,"monY":0,"monW":1280,)"
              R"("monH":800,"curX":-5,"curY":7,"selX":0,"selY":20,"selW":100,"selH":15})");
    OpenPayload empty;
    empty.update_version = "0.7.0";
    EXPECT_EQ(open_payload_json(empty).dump(),
              R"({"selectedText":"","clipboardText":"","clipboardImage":false,"clipboardImagePixels":0,)"
              R"("hasSelection":false,"deviceId":"","backendUrl":"","apiKey":"","apiToken":"","replaceable":false,)"
              R"("updateVersion":"0.7.0","theme":"","appLang":"","actionConfig":{},"preferLocal":false,)"
              R"("monX":0,"monY":0,"monW":0,"monH":0,"curX":null,"curY":null,"selX":null,"selY":null,"selW":null,)"
              R"("selH":null})");
}

TEST(trigger, invalid_utf8_from_a_foreign_owner_reaches_the_page_replaced) {
    // A PNG signature offered as text used to end the consumer thread with a JSON exception.
    OpenPayload p;
    p.selected_text = "a\x89PNG\xC3";
    p.clipboard_text = "ok \xE2\x82\xAC";
    auto j = open_payload_json(p);
    EXPECT_EQ(j["selectedText"], "a\xEF\xBF\xBDPNG\xEF\xBF\xBD");
    EXPECT_EQ(j["clipboardText"], "ok \xE2\x82\xAC");
    EXPECT_NO_THROW((void)j.dump());
}

TEST(trigger, payload_from_a_run_carries_the_app_values) {
    Rig r;
    r.token.reset();
    r.update_version = "0.6.5";
    r.desktop.set_cursor(std::nullopt);
    r.app_copies({{3ms, "x"}});
    r.run();
    auto p = r.opened();
    EXPECT_EQ(p["apiToken"], "");
    EXPECT_EQ(p["updateVersion"], "0.6.5");
    EXPECT_TRUE(p["curX"].is_null());
    EXPECT_EQ(p["monW"], 1280);
    EXPECT_EQ(p["selW"], 30);
    EXPECT_EQ(p["deviceId"], "dev-1");
}

TEST(trigger, a_trigger_during_a_paste_keeps_the_users_clipboard) {
    Rig r;
    r.clipboard.set_text("user's own text");
    r.app_copies({{3ms, "Hello"}});
    // A paste on its own thread and clock; its target holds the Ctrl+V until the trigger is under way.
    VirtualClock paste_clock;
    FakeInputInjector paste_input;
    std::atomic<bool> capturing{false};
    paste_input.on_chord = [&](Chord) {
        while (!capturing.load()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(50ms);  // the trigger would take its snapshot now
        r.clipboard.fetch();
    };
    auto log = r.app.log;
    r.app.log = [&](std::string_view l) {
        if (l == "trigger: capturing selection") capturing.store(true);
        log(l);
    };
    auto paste = r.keeper.begin_paste();
    std::thread paste_thread([&] {
        (void)paste_text(PasteDeps{paste_clock, r.clipboard, paste_input, r.desktop, r.keeper}, editor, "the result",
                         *paste);
        (void)paste->end();
    });
    while (r.clipboard.content() != FakeClipboard::Content{std::string("the result")})
        std::this_thread::sleep_for(1ms);
    r.run();
    paste_thread.join();
    auto p = r.opened();
    ASSERT_TRUE(p.is_object());
    EXPECT_EQ(p["clipboardText"], "user's own text");
    EXPECT_EQ(p["selectedText"], "Hello");
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("user's own text")});
}

TEST(trigger, a_main_thread_that_answers_late_never_opens_the_popover_late) {
    Rig r;
    r.clipboard.set_text("user's own text");
    r.app_copies({{3ms, "Hello"}});
    r.shell.run_main_late(2500ms);
    r.shell.hold_main(true);
    r.run();  // gives up on the show after 2 s
    EXPECT_TRUE(r.logged("trigger: popover not shown — the interface did not answer"));
    EXPECT_FALSE(r.logged("trigger: popover shown"));
    EXPECT_FALSE(r.popover_open.load());
    EXPECT_EQ(r.opened(), nullptr);
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("user's own text")});

    // The queued show finally gets its turn: it must not open the popover now.
    r.shell.hold_main(false);
    r.shell.drain_main();
    EXPECT_TRUE(r.shell.call_log().empty());
    EXPECT_FALSE(r.popover_open.load());
    EXPECT_EQ(r.opened(), nullptr);
}

TEST(trigger, a_slow_main_thread_within_the_wait_opens_after_the_show) {
    Rig r;
    r.app_copies({{3ms, "Hello"}});
    r.shell.run_main_late(300ms);
    r.run();
    EXPECT_EQ(r.shell.call_log(), (std::vector<std::string>{"show popover", "focus popover"}));
    EXPECT_TRUE(r.popover_open.load());
    EXPECT_TRUE(r.opened().is_object());
    EXPECT_EQ(r.logs.back(), "trigger: popover shown");
    EXPECT_EQ(r.desktop.foreground(), popover);
}

// A program that copies after the trigger's 500 ms (a busy one, a key handler on a timer): the
// popover opens without the selection, the late copy is taken for ours and the user's clipboard
// goes back over it, byte for byte, and the page hears of the selection.
TEST(trigger, a_copy_that_comes_late_is_given_back_and_told_to_the_page) {
    const std::vector<ClipboardTarget> image = {{"image/png", "image/png", 8, {0x89, 'P', 'N', 'G', 1, 2, 3}},
                                                {"image/bmp", "image/bmp", 8, {}, "image/png"}};
    struct Case {
        const char* name;
        std::chrono::milliseconds late;
        bool image;
    };
    const Case cases[] = {
        {"text, 800 ms late", 800ms, false},
        {"text, 2 s late", 2000ms, false},
        {"an image, 800 ms late", 800ms, true},
        {"an image, 2 s late", 2000ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        FakeClipboard::Content users = std::string("user clip");
        if (c.image) {
            r.clipboard.set_targets(image);
            r.clipboard.set_image_size(640, 480);
            users = image;
        } else {
            r.clipboard.set_text("user clip");
        }
        r.app_copies({{c.late, "brave"}});
        r.run();
        auto p = r.opened();
        ASSERT_TRUE(p.is_object());
        EXPECT_EQ(p["hasSelection"], false);
        EXPECT_TRUE(r.logged("trigger: has_selection=false selection_len=0 copied=false replaceable=true"));
        EXPECT_EQ(r.clipboard.content(), users) << "the late copy replaced the user's clipboard";
        const auto e = r.shell.emitted();
        ASSERT_EQ(r.events(), (std::vector<std::string>{"korvana-open", "korvana-selection"}));
        EXPECT_EQ(e[1].payload, R"({"selectedText":"brave","hasSelection":true})");
        std::size_t said = 0;
        for (const auto& l : r.logs)
            if (l.starts_with("trigger: the selection was copied ")) ++said;
        EXPECT_EQ(said, 1u);
        EXPECT_FALSE(r.keeper.holds());
    }
}

// What is not our late copy stays: another program's copy while the popover is open, and the
// target's own copy once the popover has closed and 3 s have passed; a popover that stays open
// waits a minute at most.
TEST(trigger, only_the_targets_copy_while_the_open_waits_counts_as_late) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> meanwhile;
        FakeClipboard::Content after;
    };
    const Case cases[] = {
        {"another program copies while the popover is open",
         [](Rig& r) { r.clock.at(900ms, [&r] { r.clipboard.set_text_from(0x700001, "elsewhere"); }); },
         std::string("elsewhere")},
        {"the target copies 4 s late, after the popover closed at 1 s",
         [](Rig& r) {
             r.clock.at(1s, [&r] { r.popover_open.store(false); });
             r.clock.at(4s, [&r] { r.clipboard.set_text_from(editor, "too late"); });
         },
         std::string("too late")},
        {"nothing comes while the popover stays open", [](Rig&) {}, std::string("user clip")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.clipboard.set_text("user clip");
        r.input.on_chord = [&r, &c](Chord) { c.meanwhile(r); };
        const auto t0 = r.clock.now();
        r.run();
        EXPECT_LE(r.clock.now() - t0, 61s);
        r.clock.advance(5s);  // whatever was still due
        EXPECT_EQ(r.clipboard.content(), c.after);
        EXPECT_EQ(r.events(), std::vector<std::string>{"korvana-open"});
        EXPECT_TRUE(r.clipboard.writes().empty()) << "nothing was written over it";
        EXPECT_FALSE(r.keeper.holds());
    }
}

// A double Shift while the last open still gives the clipboard back (its owner is slow): the new
// open does not wait for it. The user's clipboard is known already, so the owner is not asked
// again, and the new open gives it back instead of the old one.
TEST(trigger, a_new_open_during_the_last_give_back_starts_at_once_and_takes_it_over) {
    const std::vector<ClipboardTarget> users = {{"UTF8_STRING", "UTF8_STRING", 8, {'u', 's', 'e', 'r'}}};
    Rig r;
    r.clipboard.set_targets(users);
    std::vector<std::function<void()>> give_backs;
    r.app.spawn = [&](std::function<void()> f) { give_backs.push_back(std::move(f)); };
    r.app_copies({{5ms, "first"}});
    r.run();
    ASSERT_EQ(give_backs.size(), 2u);  // held back: the owner is still sending
    r.popover_open.store(false);
    r.desktop.set_foreground(editor);
    r.app_copies({{5ms, "second"}});
    r.run();  // returns although the first give-back has not run
    auto opens = r.shell.emitted();
    ASSERT_EQ(r.events(), (std::vector<std::string>{"korvana-open", "korvana-open"}));
    const auto second = Json::parse(opens[1].payload);
    EXPECT_EQ(second["selectedText"], "second");
    EXPECT_EQ(second["clipboardText"], "user");
    EXPECT_TRUE(r.logged("trigger: the user's clipboard is still held from before; it is given back after this one"));
    EXPECT_EQ(r.clipboard.reads_begun(), 1) << "the owner was asked again";
    ASSERT_EQ(give_backs.size(), 4u);
    for (auto& f : give_backs) f();  // the first open's, then the second's
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{users});
    EXPECT_EQ(r.clipboard.writes().size(), 1u) << "given back once";
    EXPECT_EQ(r.clipboard.reads_finished(), 1);
    EXPECT_FALSE(r.keeper.holds());
}

// A clipboard of 20 MB: the page is handed as much of its text as an action takes, cut where a
// character ends; the clipboard gets all of it back.
TEST(trigger, the_page_gets_no_more_clipboard_text_than_an_action_takes) {
    std::string big(20'000'000, 'a');
    big.replace(max_page_text_bytes - 1, 3, "\xE2\x82\xAC");  // a euro sign across the cut
    Rig r;
    r.clipboard.set_text(big);
    r.app_copies({{5ms, "sel"}});
    r.run();
    const auto text = r.opened()["clipboardText"].get<std::string>();
    EXPECT_EQ(text.size(), max_page_text_bytes - 1);
    EXPECT_EQ(text, big.substr(0, max_page_text_bytes - 1));
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{big});
    EXPECT_EQ(page_text("short"), "short");
}

}  // namespace
}  // namespace korvana::hotkey
