#include "hotkey/clipboard_keeper.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/fake/fake_clipboard.h"
#include "platform/fake/virtual_clock.h"

namespace korvana::hotkey::keeper_cases {
namespace {

using namespace platform;
using namespace std::chrono_literals;

constexpr WindowId editor = 0x400007;

// A gate a test opens once: what waits on it waits on the event, not on time.
class Latch {
public:
    void open() {
        std::lock_guard lock{m_mutex};
        m_open = true;
        m_cv.notify_all();
    }
    bool wait(std::chrono::seconds limit = 20s) {
        std::unique_lock lock{m_mutex};
        return m_cv.wait_for(lock, limit, [&] { return m_open; });
    }
    bool is_open() const {
        std::lock_guard lock{m_mutex};
        return m_open;
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

struct Rig {
    VirtualClock clock;
    FakeClipboard clipboard;
    std::mutex log_mutex;
    std::vector<std::string> logs;
    ClipboardKeeper keeper{clipboard, clock, [this](std::string_view l) {
                               std::lock_guard lock{log_mutex};
                               logs.emplace_back(l);
                           }};
    std::atomic<bool> popover_open{true};
    const std::vector<ClipboardTarget> users = {{"UTF8_STRING", "UTF8_STRING", 8, {'u', 's', 'e', 'r'}}};
    // The user's clipboard held by an owner slow to send the rest of it: `reading` opens once a
    // read of the rest has begun, which then waits for `owner_done`.
    Latch reading, owner_done;

    Rig() {
        clipboard.set_targets(users);
        clipboard.on_finish = [this] {
            reading.open();
            ASSERT_TRUE(owner_done.wait());
        };
    }

    // An open whose copy has replaced the user's clipboard.
    std::shared_ptr<ClipboardKeeper::Open> copied_open() {
        auto open = keeper.begin_open(editor);
        (void)open->copy([&] {
            clipboard.set_text_from(editor, "the selection");
            return true;
        });
        return open;
    }
};

// The rest of a slow owner's formats is read once, on whichever thread needs it first, and without
// the keeper's lock: a paste that takes the give-back over meanwhile waits for that read rather than
// asking the owner again, and the shell's main thread, leaving a result, does not wait for it.
TEST(clipboard_keeper, the_slow_read_is_shared_and_holds_no_lock) {
    Rig r;
    auto open = r.copied_open();
    std::thread give_back([&] { open->read_rest({r.popover_open, {}, {}}); });
    ASSERT_TRUE(r.reading.wait());

    // A paste takes the user's clipboard over while the owner is still sending.
    auto paste = r.keeper.begin_paste();
    ASSERT_TRUE(paste->write("RESULT"));
    Latch paste_ended;
    std::thread paste_end([&] {
        (void)paste->end();
        paste_ended.open();
    });
    // Neither waited for the lock behind the slow read; the paste's give-back waits for its end.
    EXPECT_FALSE(paste_ended.is_open());
    r.owner_done.open();
    ASSERT_TRUE(paste_ended.wait());
    paste_end.join();
    give_back.join();
    open->give_back({r.popover_open, {}, {}});
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{r.users});
    EXPECT_EQ(r.clipboard.reads_begun(), 1);
    EXPECT_EQ(r.clipboard.reads_finished(), 1);
    EXPECT_EQ(r.clipboard.writes(), (std::vector<FakeClipboard::Content>{std::string("RESULT"), r.users}));
    EXPECT_FALSE(r.keeper.holds());
}

// Leaving a result (Copy) while an open's give-back reads a slow owner: the result is written at
// once and stays; the give-back, when it ends, puts nothing over it.
TEST(clipboard_keeper, a_result_left_during_a_slow_give_back_is_written_at_once_and_stays) {
    Rig r;
    auto open = r.copied_open();
    std::thread give_back([&] { open->give_back({r.popover_open, {}, {}}); });
    ASSERT_TRUE(r.reading.wait());
    EXPECT_TRUE(r.keeper.leave_result("the result"));  // would hang here if the read held the lock
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("the result")});
    r.owner_done.open();
    give_back.join();
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{std::string("the result")});
    EXPECT_FALSE(r.keeper.holds());
}

// A trigger waits for a paste whose result is on the clipboard until its target has had the
// Ctrl+V (the paste's end), not for the rest of the user's formats after it.
TEST(clipboard_keeper, a_trigger_waits_for_a_pastes_keys_not_for_its_give_back) {
    Rig r;
    auto paste = r.keeper.begin_paste();
    ASSERT_TRUE(paste->write("RESULT"));
    Latch opened;
    std::thread trigger([&] {
        auto open = r.keeper.begin_open(editor);
        opened.open();
        (void)open->copy([&] {
            r.clipboard.set_text_from(editor, "next selection");
            return true;
        });
        open->give_back({r.popover_open, {}, {}});
    });
    EXPECT_FALSE(opened.is_open());
    std::thread paste_end([&] { (void)paste->end(); });
    ASSERT_TRUE(r.reading.wait());
    ASSERT_TRUE(opened.wait()) << "the trigger waited for the slow give-back";
    r.owner_done.open();
    paste_end.join();
    trigger.join();
    EXPECT_EQ(r.clipboard.content(), FakeClipboard::Content{r.users});
    EXPECT_FALSE(r.keeper.holds());
}

}  // namespace
}  // namespace korvana::hotkey::keeper_cases
