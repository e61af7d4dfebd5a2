// The popover's account side end to end in WebKitGTK: the page host on a dev service with its secrets in
// a keyring of the test's own, signed out, with a wallet for this device. The footer's quoted balance
// opens the wallet, whose code scans to exactly the service's address in both themes and whose redeem
// moves the footer; the settings are changed with the keyboard; a result is shared as a first share
// (the press puts the link on the X clipboard), a later one (copied by the page itself and closed), and
// a first share left with Escape is taken down; a take-down the service refused, and one whose panel
// was open when the host ended, happen when it starts again.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <nlohmann/json.hpp>

#include "platform/fake/private_session_bus.h"
#include "tests/shell/test_support/page_host_stage.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::PageHostStage;
using korvana::shell::testing::read_all;
using korvana::shell::testing::StageOptions;
using korvana::shell::testing::XScene;

constexpr const char* wallet_address = "0x51a3c0ffee0000000000000000000000000b0b42";

std::optional<std::filesystem::path> find_file(const std::string& dir, const std::string& name) {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.path().filename() == name) return e.path();
    return std::nullopt;
}

// What zbarimg reads in a picture: "QR-Code:TEXT" lines.
std::string scanned(const std::string& png) {
    return korvana::testing::run_capture("zbarimg --quiet --raw '" + png + "' 2>/dev/null");
}

// A stage with its keyring of its own (the bus first: the keyring daemon runs on it alone), a wallet
// for every identity on the service, and the page host started on it.
struct AccountStage {
    explicit AccountStage(const std::string& name, const std::vector<std::string>& host_args = {})
        : keyring(bus.start_keyring("pw")), stage(name, options(host_args)) {
        if (!keyring || !stage.ready()) return;
        if (!stage.control("/_test/wallet/*", std::string(R"({"address":")") + wallet_address +
                                                  R"(","usdc_balance":"1.50","redeemable":"1.50"})"))
            return;
        ready = stage.start_host();
    }
    // The page's reports on, the host on the keyring with `host_args`, started once the wallet is in.
    static StageOptions options(const std::vector<std::string>& host_args) {
        StageOptions o{.host_args = {"--keyring"}, .reports = true, .start_host = false};
        o.host_args.insert(o.host_args.end(), host_args.begin(), host_args.end());
        return o;
    }
    korvana::platform::PrivateSessionBus bus;  // before the stage's X server and private environment
    bool keyring = false;
    PageHostStage stage;
    bool ready = false;
};

// From the list: the demo upper-casing of the selection ("quick"), run to its end.
bool run_upper(PageHostStage& s) { return s.run_from_list("upper"); }

// S on the result: the share panel, its upload landed.
bool share_result(PageHostStage& s) {
    s.scene().key(XK_s);
    if (!s.wait_report("view", "share", 15s) || !s.wait_text("share-btn", "Copy link", 20s)) return false;
    // The button reads "Copy link" while the upload is still on its way; the link shows once the
    // service's answer, with the document's id, is in. A Korvana ended before it cannot know what
    // to take down.
    return XScene::wait([&] { return s.text_of("share-link-text").value_or("").starts_with("\u2726 "); }, 30s);
}

// Puts text of another application on the X clipboard; xclip serves it until another owner takes it.
bool put_on_clipboard(const std::string& text) {
    korvana::testing::run_capture("printf '%s' '" + text + "' | xclip -selection clipboard >/dev/null 2>&1");
    return XScene::wait([&] { return PageHostStage::clipboard() == text; }, 10s);
}

// From the menu: the footer is a door to the wallet once the service has one for this device; the
// code on screen scans to the address the service holds.
void expect_wallet_scans(PageHostStage& s, const std::string& theme) {
    SCOPED_TRACE("wallet, " + theme);
    ASSERT_TRUE(s.wait_report("view", "menu", 15s)) << s.context();
    ASSERT_TRUE(s.wait_report("theme", theme, 15s)) << s.context();
    ASSERT_TRUE(s.wait_report("door", "open", 20s)) << s.context();  // the wallet probe has answered
    ASSERT_TRUE(s.click("account-left")) << s.context();
    ASSERT_TRUE(s.wait_report("view", "wallet", 15s)) << s.context();
    ASSERT_TRUE(s.wait_text("wallet-address", wallet_address, 15s)) << s.context();
    ASSERT_TRUE(s.wait_report("qr", "drawn", 15s)) << s.context();
    // Photographed until the code reads: on a loaded machine the window may still be growing to hold it.
    std::string read;
    EXPECT_TRUE(XScene::wait([&] {
        auto png = s.photograph("account-wallet-" + theme);
        read = png ? scanned(*png) : "";
        return read == std::string(wallet_address) + "\n";
    }, 30s)) << "read: " << read << "\n" << s.context();
}

TEST(popover_account, footer_balance_opens_the_wallet_which_scans_and_redeems_in_both_themes) {
    AccountStage a("wallet");
    PageHostStage& s = a.stage;
    ASSERT_TRUE(a.ready) << s.context();
    auto device = find_file(s.dir(), "device_id");
    ASSERT_TRUE(device) << s.context();
    std::string id = read_all(device->string());
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    ASSERT_TRUE(s.control("/_test/credits/device:" + id, "640"));

    // Signed out: the footer shows the balance the price quote answered.
    ASSERT_TRUE(s.open(1)) << s.context();
    EXPECT_TRUE(s.wait_text("account-left", "640 credits", 20s)) << s.context();
    EXPECT_TRUE(s.photograph("account-footer-dark"));
    expect_wallet_scans(s, "dark");

    // Redeem turns the 1.50 USDC into 150 credits, and the footer follows.
    ASSERT_TRUE(s.click("wallet-redeem")) << s.context();
    EXPECT_TRUE(s.wait_text("account-left", "790 credits", 20s)) << s.context();
    EXPECT_EQ(s.count_requests("POST", "/v1/wallet/redeem"), 1u);
    EXPECT_TRUE(s.photograph("account-wallet-redeemed-dark"));

    // Settings by the keyboard alone: Tab to the gear, Enter, search "light", Enter.
    XScene& x = s.scene();
    x.key(XK_Escape);
    ASSERT_TRUE(s.open_settings_by_keys()) << s.context();
    EXPECT_TRUE(s.photograph("account-settings-dark"));
    x.type("light");
    ASSERT_TRUE(s.wait_report("settings-filter", "\"light\"", 15s)) << s.context();
    x.key(XK_Return);
    std::optional<std::filesystem::path> settings;
    EXPECT_TRUE(XScene::wait([&] {
        settings = find_file(s.dir(), "settings.json");
        if (!settings) return false;
        auto j = nlohmann::json::parse(read_all(settings->string()), nullptr, false);
        return j.is_object() && j.value("theme", "") == "light";
    }, 20s)) << s.context();
    ASSERT_TRUE(s.wait_report("theme", "light", 15s)) << s.context();
    EXPECT_TRUE(s.photograph("account-settings-light"));
    // The first Escape empties a search left in the field, the next leaves the page.
    const bool searched = s.report("settings-filter") != "\"\"";
    x.key(XK_Escape);
    if (searched) {
        ASSERT_TRUE(s.wait_report("settings-filter", "\"\"", 15s)) << s.context();
        x.key(XK_Escape);
    }
    expect_wallet_scans(s, "light");
}

TEST(popover_account, first_share_waits_for_the_press_a_later_one_copies_itself_escape_takes_it_down) {
    AccountStage a("share");
    PageHostStage& s = a.stage;
    ASSERT_TRUE(a.ready) << s.context();
    XScene& x = s.scene();
    const std::string users_clip = "kept by the user";
    ASSERT_TRUE(put_on_clipboard(users_clip));
    ASSERT_TRUE(s.open(1)) << s.context();

    // A fresh first share left with Escape: the optimistic upload is taken down.
    ASSERT_TRUE(run_upper(s)) << s.context();
    EXPECT_TRUE(s.photograph("account-result-dark"));
    ASSERT_TRUE(share_result(s)) << s.context();
    EXPECT_TRUE(s.photograph("account-share-first-dark"));
    ASSERT_EQ(s.count_requests("POST", "/v1/artifacts"), 1u) << s.context();
    x.key(XK_Escape);
    EXPECT_TRUE(XScene::wait([&] { return s.count_requests("DELETE", "/v1/artifacts/") == 1; }, 15s)) << s.context();

    // A first share confirmed with Enter: the link on the X clipboard, serving the result.
    ASSERT_TRUE(run_upper(s)) << s.context();
    ASSERT_TRUE(share_result(s)) << s.context();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(PageHostStage::clipboard(), users_clip) << "nothing on the clipboard before the press";
    x.key(XK_Return);
    std::string link;
    EXPECT_TRUE(XScene::wait([&] { return (link = PageHostStage::clipboard()).starts_with(s.url() + "/s/"); }, 15s))
        << link << "\n" << s.context();
    EXPECT_EQ(korvana::testing::run_capture("curl -s '" + link + "'"), "QUICK");
    EXPECT_TRUE(XScene::wait([&] { return !s.shown(); }, 15s)) << s.context();

    // A later share copies its link from the page as soon as it lands, and closes by itself.
    const std::size_t native_copies = s.count_command("set_clipboard_result");
    ASSERT_TRUE(s.open(2)) << s.context();
    ASSERT_TRUE(run_upper(s)) << s.context();
    x.key(XK_s);
    std::string later;
    EXPECT_TRUE(XScene::wait([&] {
        later = PageHostStage::clipboard();
        return later.starts_with(s.url() + "/s/") && later != link;
    }, 20s)) << later << "\n" << s.context();
    EXPECT_TRUE(XScene::wait([&] { return !s.shown(); }, 15s)) << s.context();
    EXPECT_EQ(s.count_logs("share: link pre-copied"), 1u) << s.context();
    EXPECT_EQ(s.count_command("set_clipboard_result"), native_copies) << "the page copied it, not the native side";
    EXPECT_EQ(korvana::testing::run_capture("curl -s '" + later + "'"), "QUICK");
    EXPECT_EQ(s.count_requests("DELETE", "/v1/artifacts/"), 1u) << "only the share left with Escape";
}

// The id of the document behind the newest DELETE the service was asked for.
std::string last_deleted(const PageHostStage& s) {
    std::string id;
    for (const auto& r : s.requests())
        if (r.value("method", "") == "DELETE" && r.value("path", "").starts_with("/v1/artifacts/"))
            id = r.value("path", "").substr(std::string("/v1/artifacts/").size());
    return id;
}

// A take-down the service refused, and a panel still open when Korvana ended, are both taken down
// when it starts again: the list of what nobody confirmed survives the restart in the page's storage.
TEST(popover_account, take_downs_left_by_a_refusal_or_by_the_end_of_korvana_happen_at_the_next_start) {
    AccountStage a("share-restart");
    PageHostStage& s = a.stage;
    ASSERT_TRUE(a.ready) << s.context();
    XScene& x = s.scene();
    auto status = [&](const std::string& id) {
        return korvana::testing::run_capture("curl -s -o /dev/null -w '%{http_code}' '" + s.url() + "/s/" + id + "'");
    };

    // Left with Escape while the service refuses the take-down: the document stays public.
    ASSERT_TRUE(s.control("/_test/takedown-script", R"({"status":503})"));
    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(run_upper(s)) << s.context();
    ASSERT_TRUE(share_result(s)) << s.context();
    x.key(XK_Escape);
    ASSERT_TRUE(XScene::wait([&] { return s.count_requests("DELETE", "/v1/artifacts/") == 1; }, 15s)) << s.context();
    const std::string refused = last_deleted(s);
    EXPECT_TRUE(XScene::wait([&] { return s.count_logs("share: take-down failed 503; kept for a retry") == 1; }, 15s))
        << s.context();
    EXPECT_EQ(status(refused), "200");

    // Korvana ends and starts again: before any open, the start takes it down.
    s.stop_host();
    ASSERT_TRUE(s.control("/_test/takedown-script", "{}"));
    ASSERT_TRUE(s.start_host()) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return status(refused) == "404"; }, 30s)) << s.context();
    EXPECT_EQ(s.count_requests("DELETE", "/v1/artifacts/"), 2u);
    EXPECT_TRUE(XScene::wait([&] { return s.count_logs("share: retried 1 take-down, 1 done") == 1; }, 15s)) << s.context();

    // A first share still waiting for its press when Korvana ends: taken down at the next start.
    ASSERT_TRUE(s.open(2)) << s.context();
    ASSERT_TRUE(run_upper(s)) << s.context();
    ASSERT_TRUE(share_result(s)) << s.context();
    s.stop_host();
    const std::size_t before = s.count_requests("DELETE", "/v1/artifacts/");
    ASSERT_TRUE(s.start_host()) << s.context();
    EXPECT_TRUE(XScene::wait([&] { return s.count_requests("DELETE", "/v1/artifacts/") == before + 1; }, 30s))
        << s.context();
    const std::string left_open = last_deleted(s);
    EXPECT_NE(left_open, refused);
    EXPECT_EQ(status(left_open), "404");
}

// Where the clipboard interface refuses, the page's older copy command still reaches the X clipboard
// without a gesture.
TEST(popover_account, a_later_share_copies_by_the_older_command_where_the_clipboard_interface_refuses) {
    AccountStage a("share-command", {"--refuse-clipboard-api"});
    PageHostStage& s = a.stage;
    ASSERT_TRUE(a.ready) << s.context();
    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(run_upper(s)) << s.context();
    ASSERT_TRUE(share_result(s)) << s.context();
    s.scene().key(XK_Return);  // the first share, confirmed
    ASSERT_TRUE(XScene::wait([&] { return !s.shown(); }, 15s)) << s.context();
    ASSERT_TRUE(put_on_clipboard("kept by the user"));

    ASSERT_TRUE(s.open(2)) << s.context();
    ASSERT_TRUE(run_upper(s)) << s.context();
    s.scene().key(XK_s);
    std::string later;
    EXPECT_TRUE(XScene::wait([&] { return (later = PageHostStage::clipboard()).starts_with(s.url() + "/s/"); }, 20s))
        << later << "\n" << s.context();
    EXPECT_TRUE(XScene::wait([&] { return !s.shown(); }, 15s)) << s.context();
    EXPECT_EQ(s.count_logs("share: link pre-copied"), 1u) << s.context();
}

}  // namespace
