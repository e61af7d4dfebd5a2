// The hotkey threads started on a display that lacks one backend or another: what can start
// starts, the missing part is logged once, and the apply commands refuse with the popover left
// as it is; and a paste whose clipboard owner stalls, which keeps the main thread free.
#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "hotkey/hotkey_start.h"
#include "core/test_app.h"
#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_clipboard.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_input_injector.h"

namespace korvana {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::TestApp;

constexpr platform::WindowId editor = 0x400007;

// Time passes as the code sleeps, except the watchdog's 30 s round: that one waits until the test
// lets a round through, so the watchdog checks exactly when the test says.
class GatedClock final : public platform::Clock {
public:
    Steady now() const override {
        std::lock_guard lock{m_mutex};
        return m_now;
    }
    System system_now() const override { return System{} + std::chrono::duration_cast<System::duration>(now().time_since_epoch()); }
    void sleep_for(std::chrono::nanoseconds d) override {
        std::unique_lock lock{m_mutex};
        if (d >= 30s) {
            ++m_waiting;
            m_cv.notify_all();
            m_cv.wait(lock, [&] { return m_rounds > 0; });
            --m_rounds;
            --m_waiting;
        }
        m_now += std::chrono::duration_cast<Steady::duration>(d);
    }
    // True once a round is waiting; then lets it through.
    bool release_round(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock{m_mutex};
        if (!m_cv.wait_for(lock, limit, [&] { return m_waiting > 0; })) return false;
        ++m_rounds;
        m_cv.notify_all();
        return true;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    Steady m_now{std::chrono::hours{1}};
    int m_waiting = 0;
    int m_rounds = 0;
};

// Hooks the hook thread can wait on: installs as scripted, input never comes, posted commands do.
class WaitingHooks final : public platform::HookBackend {
public:
    explicit WaitingHooks(std::deque<Result<void>> installs = {}) : m_installs{std::move(installs)} {}
    Result<void> install() override {
        std::lock_guard lock{m_mutex};
        ++m_install_calls;
        if (m_installs.empty()) return {};
        auto r = m_installs.front();
        if (m_installs.size() > 1) m_installs.pop_front();
        return r;
    }
    std::optional<platform::RemoveOutcome> remove() override { return std::nullopt; }
    platform::HookItem next() override {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [&] { return !m_commands.empty(); });
        auto c = m_commands.front();
        m_commands.pop_front();
        return c;
    }
    bool post(platform::HookCommand c) override {
        std::lock_guard lock{m_mutex};
        m_commands.push_back(c);
        m_cv.notify_all();
        return true;
    }
    int install_calls() const {
        std::lock_guard lock{m_mutex};
        return m_install_calls;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<platform::HookCommand> m_commands;
    std::deque<Result<void>> m_installs;
    int m_install_calls = 0;
};

// The hotkey threads outlive their case (they are never joined, and wait for ever once it ends):
// what they still use is kept to the end of the process.
template <typename T>
T* kept(T* p) {
    static std::mutex m;
    static auto* all = new std::vector<std::shared_ptr<void>>;
    std::lock_guard lock{m};
    all->emplace_back(p);
    return p;
}

enum class Missing { nothing, clipboard, input, hooks };

// One case's application and backends. The fakes the hotkey is given become its own (it keeps
// them for the life of the process); the one it is denied stays the test's.
struct Desk {
    TestApp t;
    GatedClock& clock = *kept(new GatedClock);
    platform::FakeDesktop* desktop = new platform::FakeDesktop;
    platform::FakeClipboard* clipboard = new platform::FakeClipboard;
    platform::FakeInputInjector* input = new platform::FakeInputInjector;
    WaitingHooks* hooks = new WaitingHooks;
    platform::FakeAccessibility* a11y = new platform::FakeAccessibility;  // the editor's field takes text

    Desk() {
        a11y->script_facts({platform::FocusedFacts{.has_editable_text = true, .editable = true}});
        EXPECT_TRUE(t.start());
        platform::FakeDesktop::Window w;
        w.pid = 99;
        desktop->add_window(editor, w);
        desktop->set_foreground(editor);
        desktop->set_idle_ms(0);  // the user is typing: hooks that saw nothing for 30 s are stale
        clipboard->set_text("user's clip");
        shell::WindowSpec popover;
        popover.label = "popover";
        EXPECT_TRUE(t.shell->build_window(popover));
        EXPECT_TRUE(t.shell->show("popover"));
        t.ctx->popover_open->store(true);
        std::lock_guard lock{t.ctx->paste_target_mutex};
        t.ctx->paste_target = static_cast<std::int64_t>(editor);
    }
    HotkeyBackends backends(Missing missing, const std::string& why) {
        HotkeyBackends b;
        b.clock = &clock;
        b.desktop = std::unique_ptr<platform::Desktop>(desktop);
        b.a11y = std::unique_ptr<platform::Accessibility>(a11y);
        if (missing == Missing::clipboard) {
            b.clipboard = make_error(ErrorCode::unavailable, why);
            kept(clipboard);
        } else {
            b.clipboard = std::unique_ptr<platform::Clipboard>(clipboard);
        }
        if (missing == Missing::input) {
            b.input = make_error(ErrorCode::unavailable, why);
            kept(input);
        } else {
            b.input = std::unique_ptr<platform::InputInjector>(input);
        }
        if (missing == Missing::hooks) {
            b.hooks = make_error(ErrorCode::unavailable, why);
            kept(hooks);
        } else {
            b.hooks = std::unique_ptr<platform::HookBackend>(hooks);
        }
        return b;
    }
    // The watchdog's fault reports, as the account's sender would get them.
    std::shared_ptr<std::mutex> reports_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<hotkey::FaultReason>> reports = std::make_shared<std::vector<hotkey::FaultReason>>();
    // Start-up's hotkey context, signed out, with the reports kept here.
    void start(HotkeyBackends b) {
        HotkeyContext context = t.context().hotkey;
        context.read_token = [] { return std::optional<std::string>{}; };
        context.report_fault = [m = reports_mutex, r = reports](hotkey::FaultReason reason) {
            std::lock_guard lock{*m};
            r->push_back(reason);
        };
        start_hotkey_threads(context, std::move(b));
    }
    std::vector<hotkey::FaultReason> fault_reports() const {
        std::lock_guard lock{*reports_mutex};
        return *reports;
    }

    std::size_t logged(std::string_view prefix) const {
        auto logs = t.log_messages();
        return static_cast<std::size_t>(std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
    }
    // Waits for a log line, running what the hotkey threads asked of the main thread meanwhile.
    bool wait_log(std::string_view prefix, std::size_t n = 1) {
        for (int i = 0; i < 5000; ++i) {
            t.shell->run_main_queue();
            if (logged(prefix) >= n) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
    std::shared_ptr<shell::HeadlessShell::Call> invoke(const std::string& command) {
        return t.shell->invoke(command, json{{"text", "HELLO"}});
    }
    bool hidden_event() const {
        for (const auto& e : t.shell->emitted())
            if (e.event == "korvana-hidden") return true;
        return false;
    }
    bool popover_shown() const { return t.shell->window("popover")->visible; }
    json last_open() const {
        json out;
        for (const auto& e : t.shell->emitted())
            if (e.event == "korvana-open") out = e.payload;
        return out;
    }
};

// The refusal as the page receives it: the reason's code, which the page words in its language,
// beside the English text for its log. The popover stays as it was, nothing was written.
void expect_refused(Desk& d, const std::string& command, const std::string& reason, const std::string& why) {
    SCOPED_TRACE(command);
    const auto writes = d.clipboard->writes().size();
    auto c = d.invoke(command);
    ASSERT_EQ(c->answers.load(), 1);
    EXPECT_FALSE(c->answer->ok);
    EXPECT_EQ(c->answer->value, json({{"reason", reason}, {"message", why}}));
    EXPECT_TRUE(d.t.ctx->popover_open->load());
    EXPECT_TRUE(d.popover_shown());
    EXPECT_FALSE(d.hidden_event());
    EXPECT_EQ(d.clipboard->writes().size(), writes);
}

// Without a display nothing can start; both commands refuse rather than lose the result.
TEST(hotkey_start, no_display_starts_nothing_and_the_commands_refuse) {
    Desk d;
    kept(d.desktop), kept(d.clipboard), kept(d.input), kept(d.hooks), kept(d.a11y);
    HotkeyBackends none;
    none.desktop = make_error(ErrorCode::unavailable, "no X display");
    d.start(std::move(none));
    EXPECT_EQ(d.logged("hotkey: install failed: no X display"), 1u);
    EXPECT_EQ(d.logged("hotkey: low-level hooks installed"), 0u);
    expect_refused(d, "apply", "no_display", "cannot paste: no X display");
    expect_refused(d, "set_clipboard_result", "no_display", "cannot copy: no X display");
}

TEST(hotkey_start, without_key_injection_the_rest_runs_and_apply_refuses) {
    Desk d;
    d.start(d.backends(Missing::input, "the X server has no XTEST"));
    ASSERT_TRUE(d.wait_log("hotkey: low-level hooks installed")) << ::testing::PrintToString(d.t.log_messages());
    EXPECT_TRUE(d.t.ctx->hotkey_ok->load());
    EXPECT_EQ(d.logged("hotkey: no synthetic key presses (the X server has no XTEST): selections are not copied and "
                       "results cannot be pasted"),
              1u);
    // The watchdog runs: its first stale round repairs the hooks quietly.
    ASSERT_TRUE(d.clock.release_round());
    ASSERT_TRUE(d.wait_log("hotkey: re-install succeeded"));
    EXPECT_EQ(d.hooks->install_calls(), 2);

    expect_refused(d, "apply", "no_keys", "cannot paste: no synthetic key presses (the X server has no XTEST)");
    // An editable field is not replaceable when no keys can paste into it: Copy leads.
    ASSERT_TRUE(d.t.shell->invoke("trigger_test")->answer);
    ASSERT_TRUE(d.wait_log("trigger: popover shown")) << ::testing::PrintToString(d.t.log_messages());
    EXPECT_EQ(d.logged("trigger: has_selection=false selection_len=0 copied=false replaceable=false"), 1u)
        << ::testing::PrintToString(d.t.log_messages());
    EXPECT_EQ(d.last_open().value("replaceable", true), false);
    // Copy needs no keys: it goes through, and then the popover goes.
    auto c = d.invoke("set_clipboard_result");
    ASSERT_TRUE(c->answer && c->answer->ok);
    ASSERT_TRUE(d.wait_log("clipboard mode: wrote 5 chars"));  // written off the main thread
    EXPECT_EQ(d.clipboard->content(), platform::FakeClipboard::Content{std::string("HELLO")});
    EXPECT_FALSE(d.t.ctx->popover_open->load());
    EXPECT_TRUE(d.hidden_event());
    EXPECT_EQ(d.logged("hotkey: no synthetic key presses"), 1u);  // said once, not per command
}

// The user's clipboard is held by a program that stalls on every request: the main thread, which
// runs the apply command, never asks it (a read there would freeze every window until the owner's
// limits ran out). The paste waits on its own thread, and goes on once the owner answers.
TEST(hotkey_start, apply_never_asks_a_stalling_clipboard_owner_on_the_main_thread) {
    Desk d;
    d.start(d.backends(Missing::nothing, ""));
    ASSERT_TRUE(d.wait_log("hotkey: low-level hooks installed")) << ::testing::PrintToString(d.t.log_messages());
    struct Owner {
        std::thread::id main = std::this_thread::get_id();
        std::atomic<int> main_reads{0};
        std::atomic<bool> waiting{false};
        std::promise<void> answer;
    };
    auto owner = std::make_shared<Owner>();  // the paste thread may outlive the case
    std::shared_future<void> answered = owner->answer.get_future().share();
    d.clipboard->on_read = [owner, answered] {
        if (std::this_thread::get_id() == owner->main) {
            ++owner->main_reads;  // counted, not held: a held main thread would only hang the case
            return;
        }
        owner->waiting.store(true);
        answered.wait();
    };
    auto call = d.invoke("apply");
    ASSERT_TRUE(call->answer && call->answer->ok);
    EXPECT_EQ(owner->main_reads.load(), 0) << "the command asked the clipboard's owner on the main thread";
    EXPECT_FALSE(d.t.ctx->popover_open->load());
    for (int i = 0; i < 5000 && !owner->waiting.load(); ++i) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(owner->waiting.load()) << "the paste did not ask the owner";
    EXPECT_EQ(d.logged("apply: pasted"), 0u);
    owner->answer.set_value();
    ASSERT_TRUE(d.wait_log("apply: pasted")) << ::testing::PrintToString(d.t.log_messages());
    EXPECT_EQ(owner->main_reads.load(), 0);
}

TEST(hotkey_start, without_a_clipboard_both_commands_refuse_and_the_trigger_copies_nothing) {
    Desk d;
    d.start(d.backends(Missing::clipboard, "the X server has no XFIXES"));
    ASSERT_TRUE(d.wait_log("hotkey: low-level hooks installed"));
    EXPECT_EQ(d.logged("hotkey: no clipboard (the X server has no XFIXES): selections are not captured and results "
                       "can be neither pasted nor copied"),
              1u);
    expect_refused(d, "apply", "no_clipboard", "cannot paste: no clipboard (the X server has no XFIXES)");
    expect_refused(d, "set_clipboard_result", "no_clipboard", "cannot copy: no clipboard (the X server has no XFIXES)");
    // A Ctrl+C would overwrite a clipboard that could not be given back: the trigger sends none.
    d.t.ctx->popover_open->store(false);
    ASSERT_TRUE(d.t.shell->invoke("trigger_test")->answer);
    ASSERT_TRUE(d.wait_log("trigger: has_selection=")) << ::testing::PrintToString(d.t.log_messages());
    EXPECT_TRUE(d.input->sent().empty());
    ASSERT_TRUE(d.wait_log("trigger: popover shown"));
}

// Hooks that could not be opened leave the hook thread waiting for re-installs, the watchdog's
// repair opens them again, and apply pastes all along.
TEST(hotkey_start, without_hooks_the_hook_thread_waits_and_a_reinstall_repairs_it) {
    Desk d;
    auto b = d.backends(Missing::hooks, "the X server has no XInput 2");
    // The repair's first attempt fails as the start did; the second opens them. Once opened they
    // are the hotkey's (kept() holds them too, and frees nothing).
    auto* later = d.hooks;
    auto opens = std::make_shared<std::atomic<int>>(0);
    b.open_hooks = [later, opens]() -> Result<std::unique_ptr<platform::HookBackend>> {
        if (++*opens == 1) return make_error(ErrorCode::unavailable, "the X server has no XInput 2");
        return std::unique_ptr<platform::HookBackend>(later);
    };
    d.start(std::move(b));
    ASSERT_TRUE(d.wait_log("hotkey: install failed: the X server has no XInput 2"));
    EXPECT_FALSE(d.t.ctx->hotkey_ok->load());

    ASSERT_TRUE(d.clock.release_round());  // stale: the repair fails once, quietly but for its line
    ASSERT_TRUE(d.wait_log("hotkey: re-install failed: the X server has no XInput 2"));
    ASSERT_TRUE(d.clock.release_round());  // stale again: the alarm, and this time the hooks open
    ASSERT_TRUE(d.wait_log("hotkey: hook appears dead, repairing"));
    ASSERT_TRUE(d.wait_log("hotkey: re-install succeeded"));
    EXPECT_TRUE(d.t.ctx->hotkey_ok->load());
    EXPECT_EQ(d.logged("hotkey: install failed"), 1u);
    EXPECT_EQ(opens->load(), 2);
    // The alarm reached the fault report; its recovery report waits for a later round.
    EXPECT_EQ(d.fault_reports(), std::vector<hotkey::FaultReason>{hotkey::FaultReason::hotkey_dead});

    auto c = d.invoke("apply");
    ASSERT_TRUE(c->answer && c->answer->ok);
    EXPECT_FALSE(d.t.ctx->popover_open->load());
    EXPECT_TRUE(d.hidden_event());
    ASSERT_TRUE(d.wait_log("apply: pasted"));
    EXPECT_EQ(d.input->sent(), std::vector<platform::Chord>{platform::Chord::paste});
}

}  // namespace
}  // namespace korvana
