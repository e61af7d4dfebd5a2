// Korvana itself against the dev service at the build's own account-service address: started with a
// session token already in the keyring and an account document, the account's action configuration is
// in settings.json after start-up; feedback typed into the window the tray opens reaches the service.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <gio/gio.h>

#include "dev_service.h"
#include "platform/credential_store.h"
#include "platform/fake/private_session_bus.h"
#include "tests/shell/test_support.h"
#include "tests/shell/tray_driver.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using korvana::shell::testing::read_all;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

// A mapped top-level window with exactly this title (xdotool reads the UTF-8 names GTK sets).
std::optional<unsigned long> visible_window(const std::string& title) {
    const std::string command = "xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return std::nullopt;
    char line[64];
    std::optional<unsigned long> found;
    if (std::fgets(line, sizeof line, p)) found = std::strtoul(line, nullptr, 10);
    ::pclose(p);
    return found;
}

void xdotool(const std::string& args) {
    ASSERT_EQ(std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()), 0) << args;
    std::this_thread::sleep_for(200ms);
}

struct Stop {
    pid_t pid;
    ~Stop() {
        ::kill(pid, SIGTERM);
        if (!korvana::shell::testing::wait_exit(pid, 10s)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

std::optional<json> read_json(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

TEST(korvana_backend, the_accounts_action_config_is_adopted_at_start_up) {
    // A real keyring of this test's own: a session token in the shared one would sign in every other
    // Korvana started meanwhile, and they would sync with this test's service too.
    korvana::platform::PrivateSessionBus bus;
    if (!bus.start_keyring("account-run"))
        GTEST_SKIP() << "no dbus-daemon and gnome-keyring to give this test a keyring of its own";
    korvana::shell::testing::ensure_display();
    const std::string dir = korvana::shell::testing::use_private_environment("korvana-account");
    auto store = korvana::platform::make_secret_service_store(10s);
    const std::string token = "tok-account-run-" + std::to_string(::getpid());
    ASSERT_TRUE(store->set(KORVANA_APP_ID, "session", token));

    korvana::shell::testing::BackendPortLock port_lock;
    korvana::devservice::DevService service{KORVANA_CLIENT_KEY_FOR_TESTS};
    ASSERT_EQ(service.start(KORVANA_BACKEND_PORT), KORVANA_BACKEND_PORT)
        << "something else listens on the build's account-service port";
    const json config = {{"word_count", {{"lang", "de"}, {"limit", 3}}}, {"uppercase", json::object()}};
    service.set_account_settings(token, json{{"action_config", config}, {"theme", "not taken: only action_config travels"}});

    const std::string log = dir + "/korvana.log";
    const std::string settings = dir + "/data/" KORVANA_APP_ID "/settings.json";
    const pid_t pid = korvana::shell::testing::spawn_logged(KORVANA_EXE, {}, log);
    ASSERT_GT(pid, 0);
    Stop stop{pid};

    const bool adopted = wait_for([&] {
        auto doc = read_json(settings);
        return doc && doc->contains("action_config") && (*doc)["action_config"] == config &&
               read_all(log).find("settings sync: adopted account settings") != std::string::npos;
    }, 90s);
    ASSERT_TRUE(adopted) << read_all(log) << "\nsettings.json: " << read_all(settings);
    const auto doc = read_json(settings);
    EXPECT_NE((*doc).value("theme", ""), "not taken: only action_config travels");
    EXPECT_EQ(read_all(log).find(token), std::string::npos) << "the token never reaches the log";

    std::size_t gets = 0;
    for (const auto& r : service.requests()) {
        if (r.path != "/v1/settings") continue;
        EXPECT_EQ(r.method, "GET") << "nothing local to push: the account's copy wins";
        EXPECT_EQ(r.header("Authorization"), std::optional<std::string>{"Bearer " + token});
        ++gets;
    }
    EXPECT_EQ(gets, 1u);
}

// The tray's "Send feedback…", typed into and sent with Ctrl+Enter: the service gets the page's body
// with the built-in client key and no bearer (no one is signed in), and the window closes itself.
TEST(korvana_backend, feedback_from_the_trays_window_reaches_the_service) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
    ::unsetenv("DISPLAY");
    korvana::shell::testing::ensure_display();
    const std::string dir = korvana::shell::testing::use_private_environment("korvana-feedback");
    // Signed out: no entry of an earlier run may stand in the keyring.
    (void)korvana::platform::make_secret_service_store(10s)->remove(KORVANA_APP_ID, "session");

    korvana::shell::testing::BackendPortLock port_lock;
    korvana::devservice::DevService service{KORVANA_CLIENT_KEY_FOR_TESTS};
    ASSERT_EQ(service.start(KORVANA_BACKEND_PORT), KORVANA_BACKEND_PORT)
        << "something else listens on the build's account-service port";
    const std::string log = dir + "/korvana.log";
    const pid_t pid = korvana::shell::testing::spawn_logged(KORVANA_EXE, {}, log);
    ASSERT_GT(pid, 0);
    Stop stop{pid};

    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    // The menu with its feedback entry, which the tray builds from the start.
    const auto tray = korvana::shell::testing::find_tray(bus, pid, 8, 60s);
    ASSERT_TRUE(tray) << read_all(log);
    const int feedback = tray->id_of("Send feedback\u2026");
    ASSERT_GE(feedback, 0) << read_all(log);
    tray->click(feedback);

    const std::string title = "Korvana \u2014 send feedback";
    std::optional<unsigned long> window;
    ASSERT_TRUE(wait_for([&] { return (window = visible_window(title)).has_value(); }, 60s)) << read_all(log);
    xdotool("windowraise " + std::to_string(*window) + " windowfocus --sync " + std::to_string(*window));
    ASSERT_TRUE(wait_for([&] { return korvana::shell::testing::feedback_name_field_focused(*window); }, 60s))
        << "the name field never showed the focus\n" << read_all(log);
    xdotool("type --delay 40 'hedy'");
    xdotool("key Tab Tab");
    xdotool("type --delay 40 'the tray menu works'");
    xdotool("key ctrl+Return");

    auto posts = [&] {
        std::vector<korvana::devservice::RecordedRequest> out;
        for (auto& r : service.requests())
            if (r.path == "/v1/feedback") out.push_back(r);
        return out;
    };
    ASSERT_TRUE(wait_for([&] { return !posts().empty(); }, 30s)) << read_all(log);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"app_version":"0.6.4","body":"the tray menu works","diagnostics":null,)"
                            R"("email":null,"kind":"feedback","name":"hedy","platform":"linux"})");
    EXPECT_EQ(sent[0].header("x-api-key"), std::optional<std::string>{KORVANA_CLIENT_KEY_FOR_TESTS});
    EXPECT_EQ(sent[0].header("Authorization"), std::nullopt);
    EXPECT_TRUE(wait_for([&] { return read_all(log).find("feedback sent (feedback)") != std::string::npos; }, 20s))
        << read_all(log);
    EXPECT_TRUE(wait_for([&] { return !visible_window(title); }, 20s)) << "closes after the thanks";
    g_object_unref(bus);
}

}  // namespace
