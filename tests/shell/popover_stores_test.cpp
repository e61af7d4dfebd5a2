// The stores of the real application under faults. A full data folder (a small tmpfs of its own):
// toggling launch at login says on the page that the change was not saved, the log says why, and
// neither settings.json nor the autostart entry changes, also after the next start; a run's receipt
// held meanwhile reaches receipts.json when the session ends the program. A service that streams a
// bloated receipt: the run keeps its result, the receipt is refused and said, and receipts.json
// stays small.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <nlohmann/json.hpp>

#include "tests/shell/page_host.h"
#include "tests/shell/test_support/page_host_stage.h"

#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::PageHostStage;
using korvana::shell::testing::StageOptions;
using korvana::shell::testing::XScene;
using korvana::shell::testing::read_all;

StageOptions reporting_stage() {
    StageOptions o;
    o.reports = true;
    o.start_host = false;  // the data folder is mounted first
    return o;
}

// Fills the file system holding `dir` until it takes no byte more.
bool fill(const std::string& dir) {
    const int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0; size /= 2)
        while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
        }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
}

// The stage's data folder as a small file system of its own (so that it can be filled), unmounted at
// the end of the test once the host has stopped.
struct OwnDataFolder {
    explicit OwnDataFolder(PageHostStage& stage) : s(stage), path(stage.dir() + "/data") {
        std::filesystem::create_directories(path);
        mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=16m,mode=0700") == 0;
        if (!mounted) why = std::strerror(errno);
    }
    ~OwnDataFolder() {
        if (!mounted) return;
        s.stop_host();
        ::umount2(path.c_str(), MNT_DETACH);
    }
    OwnDataFolder(const OwnDataFolder&) = delete;
    OwnDataFolder& operator=(const OwnDataFolder&) = delete;

    PageHostStage& s;
    std::string path;
    bool mounted = false;
    std::string why;
};

TEST(popover_stores, a_settings_change_a_full_data_folder_cannot_take_is_said_and_nothing_applies) {
    PageHostStage s("full-data", reporting_stage());
    ASSERT_TRUE(s.ready()) << s.context();
    OwnDataFolder folder(s);
    if (!folder.mounted) GTEST_SKIP() << "no tmpfs may be mounted here (" << folder.why << ")";
    const std::string& data = folder.path;

    ASSERT_TRUE(s.start_host()) << s.context();
    const std::string app_dir = data + "/" + korvana::testing_support::page_host_identifier;
    const std::string settings = app_dir + "/settings.json";
    const std::string entry =
        s.dir() + "/config/autostart/" + korvana::testing_support::page_host_identifier + ".desktop";
    // No settings.json yet: launch at login is on, as the defaults say.
    ASSERT_TRUE(XScene::wait([&] { return s.logged("autostart: enabled"); }, 30s)) << s.context();
    ASSERT_TRUE(std::filesystem::exists(entry)) << s.context();
    ASSERT_FALSE(std::filesystem::exists(settings));

    ASSERT_TRUE(fill(data));
    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(s.open_settings_by_keys()) << s.context();
    ASSERT_TRUE(s.wait_text("settings-note", "Changes apply as you make them", 15s)) << s.context();
    // The root page's fourth row is launch at login: down three, Enter flips it to Off.
    XScene& x = s.scene();
    for (int i = 0; i < 3; ++i) {
        x.key(XK_Down);
        std::this_thread::sleep_for(150ms);
    }
    x.key(XK_Return);

    // The page says so in the user's language; the log says why; nothing was applied.
    EXPECT_TRUE(s.wait_text("settings-note", "Change not saved \u2014 the setting stays as it was", 30s))
        << s.context();
    EXPECT_TRUE(XScene::wait([&] { return s.logged("ui: settings: change not saved \u2014 settings not saved: "); }, 30s))
        << s.context();
    EXPECT_TRUE(s.logged("settings: settings.json could not be written (")) << s.context();
    EXPECT_TRUE(s.logged("No space left on device")) << s.context();
    EXPECT_FALSE(s.logged("settings saved")) << s.context();
    EXPECT_FALSE(s.logged("autostart: disabled")) << s.context();
    EXPECT_TRUE(std::filesystem::exists(entry)) << "launch at login left as stored";
    EXPECT_FALSE(std::filesystem::exists(settings)) << read_all(settings);

    // Room again, and the next start: the stored setting and the entry still agree.
    std::filesystem::remove(data + "/filler");
    s.stop_host();
    const std::size_t before = read_all(s.dir() + "/host.log").size();
    ASSERT_TRUE(s.start_host()) << s.context();
    EXPECT_TRUE(XScene::wait([&] {
        return read_all(s.dir() + "/host.log").find("autostart: enabled", before) != std::string::npos;
    }, 30s)) << s.context();
    EXPECT_TRUE(std::filesystem::exists(entry));
}

TEST(popover_stores, a_services_bloated_receipt_is_refused_and_the_run_keeps_its_result) {
    PageHostStage s("bloated-receipt", reporting_stage());
    ASSERT_TRUE(s.ready()) << s.context();
    using nlohmann::json;
    // Past the 64 KiB a receipt may take (a control request's body travels on curl's command line).
    const json bloated{{"total_credits", 2}, {"pad", std::string(100 * 1024, 'x')}};
    ASSERT_TRUE(s.control("/_test/script/uppercase", json{{"tokens", {"QUICK"}}, {"receipt", bloated}}.dump()));
    ASSERT_TRUE(s.start_host()) << s.context();
    const std::string store =
        s.dir() + "/data/" + korvana::testing_support::page_host_identifier + "/receipts.json";

    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(s.run_from_list("upper")) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return s.logged("refused: it takes "); }, 30s)) << s.context();
    EXPECT_TRUE(s.logged("a receipt may take; not recorded")) << s.context();
    EXPECT_FALSE(std::filesystem::exists(store)) << "nothing of that run was stored";

    // A receipt of a sane size is kept as before.
    ASSERT_TRUE(s.control("/_test/script/uppercase", json{{"tokens", {"QUICK"}}, {"receipt", {{"total_credits", 3}}}}.dump()));
    // Escape leads from the result back to the list, where the same action runs again.
    s.scene().key(XK_Escape);
    ASSERT_TRUE(s.wait_report("view", "menu", 15s)) << s.context();
    ASSERT_TRUE(s.start_from_list("upper")) << s.context();
    json doc;
    EXPECT_TRUE(XScene::wait([&] {
        doc = json::parse(read_all(store), nullptr, false);
        return doc.is_object() && doc["history"].is_array() && doc["history"].size() == 1;
    }, 30s)) << read_all(store) << s.context();
    EXPECT_EQ(doc["history"][0]["server_receipts"], json::array({json{{"total_credits", 3}}}));
}

// The session's end (SIGTERM) is a quit like the tray's: receipts held through a full data folder, with
// room again before their retry comes, are in receipts.json once the program has ended.
TEST(popover_stores, receipts_held_through_a_full_folder_are_written_when_the_session_ends_the_program) {
    PageHostStage s("held-at-term", reporting_stage());
    ASSERT_TRUE(s.ready()) << s.context();
    OwnDataFolder folder(s);
    if (!folder.mounted) GTEST_SKIP() << "no tmpfs may be mounted here (" << folder.why << ")";
    using nlohmann::json;
    ASSERT_TRUE(s.control("/_test/script/uppercase", json{{"tokens", {"QUICK"}}, {"receipt", {{"total_credits", 3}}}}.dump()));
    ASSERT_TRUE(s.start_host()) << s.context();
    const std::string store = folder.path + "/" + korvana::testing_support::page_host_identifier + "/receipts.json";

    ASSERT_TRUE(fill(folder.path));
    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(s.run_from_list("upper")) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return s.logged("kept in memory until receipts.json can be written"); }, 30s))
        << s.context();
    std::filesystem::remove(folder.path + "/filler");
    s.stop_host();

    const json doc = json::parse(read_all(store), nullptr, false);
    ASSERT_TRUE(doc.is_object() && doc["history"].is_array()) << read_all(store) << s.context();
    ASSERT_EQ(doc["history"].size(), 1u) << doc.dump() << s.context();
    EXPECT_EQ(doc["history"][0]["server_receipts"], json::array({json{{"total_credits", 3}}}));
    EXPECT_TRUE(s.logged("receipts: recorded 1 receipts held since a failed write")) << s.context();
}

}  // namespace
