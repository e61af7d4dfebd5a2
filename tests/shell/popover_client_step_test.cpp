// Client steps in the real application: actions the dev service lists whose one step runs a guest module
// on this machine, built from source by the runtime's test build. A step that spins with an hour's
// budget stops as soon as Escape leaves it, and so does one that floods the page with pieces; a step
// whose grant names a service on this machine is refused unless the host was started with the
// loopback switch.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>  // before Xlib, whose macros clash with it
#include <nlohmann/json.hpp>

#include "tests/shell/test_support/page_host_stage.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::PageHostStage;
using korvana::shell::testing::StageOptions;
using korvana::shell::testing::XScene;
using nlohmann::json;

std::string guest_path(const std::string& name) { return std::string(LOCAL_STEP_GUEST_DIR) + "/" + name + ".wasm"; }

// The module's content address, as the step names it.
std::string sha256_of(const std::string& path) {
    const std::string out = korvana::testing::run_capture("sha256sum '" + path + "'");
    return out.substr(0, out.find(' '));
}

// Puts the guest on the service under its hash; the hash, or empty when the service refused it.
std::string serve_guest(const PageHostStage& s, const std::string& name) {
    const std::string path = guest_path(name);
    const std::string hash = sha256_of(path);
    const std::string code = korvana::testing::run_capture(
        "curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary @'" + path + "' '" + s.url() +
        "/_test/artifact/" + hash + "'");
    return code == "200" ? hash : "";
}

// One listed action whose plan is the one client step.
json client_action(const std::string& id, const std::string& name, json step) {
    return json{{"id", id},           {"name", name},          {"icon", "*"},
                {"status", "active"}, {"plan", json::array({std::move(step)})},
                {"def_hash", id + "-1"}, {"author", "korvana"}, {"pack_name", "Client steps"},
                {"config_schema", json::array()}, {"hooks", json::array()}, {"sort_order", nullptr},
                {"auto_order", false}};
}

bool list_actions(const PageHostStage& s, const std::vector<json>& actions) {
    return s.control("/_test/actions-script", json{{"actions", actions}}.dump());
}

TEST(popover_client_step, escape_stops_a_spinning_client_step_at_once) {
    PageHostStage s("client-step-spin", StageOptions{.reports = true, .start_host = false});
    ASSERT_TRUE(s.ready()) << s.context();
    const std::string spin = serve_guest(s, "spin");
    ASSERT_FALSE(spin.empty()) << s.context();
    const json step = {{"venue", "client"},
                       {"artifact", spin},
                       {"capabilities", {{"fuel", std::uint64_t{1} << 62}, {"memory_bytes", 1 << 20},
                                         {"compute_ms", 3'600'000}}}};
    ASSERT_TRUE(list_actions(s, {client_action("spin", "Spin for an hour", step)}));
    ASSERT_TRUE(s.start_host()) << s.context();

    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(s.start_from_list("spin")) << s.context();
    // The guest streams "spinning" just before its endless loop.
    ASSERT_TRUE(s.wait_text("preview", "spinning", 60s)) << s.context();
    EXPECT_TRUE(s.native_logs("pipeline: wasm ").empty()) << "the cast ended by itself";

    const auto escaped_at = std::chrono::steady_clock::now();
    s.scene().key(XK_Escape);
    // The step logs its cast once the cast has returned: its blocking-pool thread is free again.
    ASSERT_TRUE(XScene::wait([&] { return !s.native_logs("pipeline: wasm ").empty(); }, 30s))
        << "the cast still runs after Escape\n" << s.context();
    const auto back_after = std::chrono::steady_clock::now() - escaped_at;
    std::printf("Escape to the cast's log line: %.0f ms (polled every 30 ms)\n",
                std::chrono::duration<double, std::milli>(back_after).count());
    EXPECT_LT(back_after, 10s);
    EXPECT_TRUE(s.native_logs("pipeline: spin done").empty()) << "a cancelled run is not recorded";
}

// A step that streams two million one-byte pieces as fast as the sandbox emits them: the page gets
// them joined, a frame's worth at a time, so Escape is heard behind them and leaves at once, and the
// next open is answered.
TEST(popover_client_step, escape_leaves_a_flooding_client_step_at_once) {
    PageHostStage s("client-step-flood", StageOptions{.reports = true, .start_host = false});
    ASSERT_TRUE(s.ready()) << s.context();
    const std::string emitter = serve_guest(s, "emit_bytes");
    ASSERT_FALSE(emitter.empty()) << s.context();
    const json step = {{"venue", "client"},
                       {"artifact", emitter},
                       {"capabilities", {{"fuel", std::uint64_t{1} << 50}, {"memory_bytes", 1 << 20},
                                         {"compute_ms", 3'600'000}}},
                       {"config", {{"count", "2000000"}}}};
    ASSERT_TRUE(list_actions(s, {client_action("flood", "Flood the page", step)}));
    ASSERT_TRUE(s.start_host()) << s.context();

    ASSERT_TRUE(s.open(1)) << s.context();
    ASSERT_TRUE(s.start_from_list("flood")) << s.context();
    ASSERT_TRUE(XScene::wait([&] { return s.text_of("preview").value_or("").starts_with("abcdefghi "); }, 60s))
        << s.context();
    EXPECT_TRUE(s.native_logs("pipeline: flood done").empty()) << "the step ended before Escape";

    const auto escaped_at = std::chrono::steady_clock::now();
    s.scene().key(XK_Escape);
    ASSERT_TRUE(s.wait_report("view", "menu", 60s)) << "the page never left the result\n" << s.context();
    const auto back_after = std::chrono::steady_clock::now() - escaped_at;
    std::printf("Escape to the list behind a flood of pieces: %.0f ms\n",
                std::chrono::duration<double, std::milli>(back_after).count());
    EXPECT_LT(back_after, 10s);
    EXPECT_TRUE(s.native_logs("pipeline: flood done").empty()) << "a cancelled run is not recorded";
    // No backlog of the flood is left: the popover closes and the next open is answered.
    s.scene().key(XK_Escape);
    ASSERT_TRUE(s.hidden()) << s.context();
    EXPECT_TRUE(s.open(2)) << "the next open was not answered\n" << s.context();
}

// The step's grant names the dev service, which listens on loopback: refused without the switch, with
// the popover saying why, and reached with KORVANA_ALLOW_LOOPBACK_FETCH=1 in the host's environment.
TEST(popover_client_step, a_step_reaches_a_loopback_service_only_with_the_switch) {
    for (const bool switched : {false, true}) {
        SCOPED_TRACE(switched ? "with the switch" : "without the switch");
        StageOptions options{.reports = true, .start_host = false};
        if (switched) options.host_env = {{"KORVANA_ALLOW_LOOPBACK_FETCH", "1"}};
        PageHostStage s(switched ? "client-step-loopback-on" : "client-step-loopback-off", options);
        ASSERT_TRUE(s.ready()) << s.context();
        const std::string fetcher = serve_guest(s, "fetch_config_url");
        ASSERT_FALSE(fetcher.empty()) << s.context();
        const std::string authority = s.url().substr(s.url().find("://") + 3);  // 127.0.0.1:port
        const json step = {{"venue", "client"},
                           {"artifact", fetcher},
                           {"capabilities", {{"fuel", 10'000'000}, {"memory_bytes", 1 << 20}, {"compute_ms", 5000},
                                             {"allowed_hosts", {authority}}, {"max_fetches", 1}}},
                           {"config", {{"url", s.url() + "/v1/artifacts/reach-me"}}}};
        ASSERT_TRUE(list_actions(s, {client_action("reach", "Reach this machine", step)}));
        ASSERT_TRUE(s.start_host()) << s.context();
        EXPECT_EQ(s.logged("KORVANA_ALLOW_LOOPBACK_FETCH=1"), switched) << s.context();

        ASSERT_TRUE(s.open(1)) << s.context();
        ASSERT_TRUE(s.start_from_list("reach")) << s.context();
        if (switched) {
            // Whatever the service answers a request without its key, it was asked.
            EXPECT_TRUE(XScene::wait([&] { return s.text_of("preview").value_or("").starts_with("fetched: status "); },
                                     60s))
                << s.context();
            EXPECT_EQ(s.count_requests("GET", "/v1/artifacts/reach-me"), 1u);
        } else {
            const std::string why = "pin 127.0.0.1: 127.0.0.1 is a loopback address, which a client step may not reach";
            EXPECT_TRUE(s.wait_report("view", "error", 60s)) << s.context();
            EXPECT_TRUE(s.wait_text("error-msg", why, 15s)) << s.context();
            EXPECT_EQ(s.count_requests("GET", "/v1/artifacts/reach-me"), 0u);
        }
    }
}

}  // namespace
