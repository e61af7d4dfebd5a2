#include "net/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/http.h"
#include "tests/support/loopback.h"
#include "tests/support/other_user.h"

namespace korvana::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const LoopbackPage page{"text/html; charset=utf-8", "<p>done</p>"};

// The tests' awaited request: a GET whose target begins "/cb".
bool get_cb(std::string_view method, std::string_view target) { return method == "GET" && target.starts_with("/cb"); }

using testing::connect_to;

Response get(int port, const std::string& target) {
    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.timeout = 10s;
    auto got = fetch(r, 1 << 20);
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
    return got ? *got : Response{};
}

std::size_t count_headers(const Response& r, std::string_view name) {
    std::size_t n = 0;
    for (const auto& h : r.headers) n += h.name == name;
    return n;
}

std::optional<std::string> header(const Response& r, std::string_view name) {
    for (const auto& h : r.headers)
        if (h.name == name) return h.value;
    return std::nullopt;
}

TEST(loopback_server, refused_requests_get_404_and_the_first_accepted_one_its_raw_target) {
    std::mutex seen_mutex;
    std::vector<std::string> seen;  // what the test was shown
    auto server = LoopbackServer::start(
        [&](std::string_view method, std::string_view target) {
            std::lock_guard lock{seen_mutex};
            seen.push_back(std::string{method} + " " + std::string{target});
            return get_cb(method, target);
        },
        page);
    ASSERT_TRUE(server.has_value());
    const int port = (*server)->port();
    ASSERT_GT(port, 0);

    const std::pair<const char*, const char*> refused[] = {
        {"GET", "/favicon.ico"}, {"GET", "/"}, {"GET", "/c"}, {"GET", "/CB?token=x"}, {"POST", "/cb?token=x"},
    };
    for (const auto& [method, target] : refused) {
        SCOPED_TRACE(std::string{method} + " " + target);
        if (std::string_view{method} == "GET") {
            auto r = get(port, target);
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "");
            EXPECT_EQ(header(r, "cache-control"), "no-store");
            EXPECT_EQ(header(r, "referrer-policy"), "no-referrer");
        } else {
            auto r = testing::raw_request(port, method, target);
            EXPECT_EQ(r.status, 404);
            EXPECT_EQ(r.body, "");
        }
    }
    // Nothing so far counts as the callback.
    auto none = (*server)->wait_for_callback(Clock::now());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // "+" and escapes arrive exactly as sent, to the test and to the waiting caller.
    const std::string target = "/cbx/y?token=a+b%2B&state=S";
    auto r = get(port, target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, page.body);
    EXPECT_EQ(count_headers(r, "content-type"), 1u);
    EXPECT_EQ(header(r, "content-type"), page.content_type);
    EXPECT_EQ(header(r, "content-length"), std::to_string(page.body.size()));
    EXPECT_EQ(header(r, "cache-control"), "no-store");
    EXPECT_EQ(header(r, "referrer-policy"), "no-referrer");

    auto got = (*server)->wait_for_callback(Clock::now() + 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value_or("<none>"), target);

    // Only the first accepted request is served; the test is not asked again.
    EXPECT_EQ(get(port, "/cb?token=second").status, 404);
    EXPECT_EQ((*server)->wait_for_callback(Clock::now())->value_or(""), target);
    std::lock_guard lock{seen_mutex};
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /favicon.ico", "GET /", "GET /c", "GET /CB?token=x",
                                              "POST /cb?token=x", "GET " + target}));
}

// Every local user can reach the port: only our own user's programs are answered. Another user's
// request, even the awaited one, gets 403 before it is read and is told to `on_refused`, and so does
// one whose program closed its socket before the server looked (the kernel's orphan reports uid 0,
// which must not pass for root's); the wait goes on to take our own.
TEST(loopback_server, answers_only_connections_of_its_own_user) {
    if (!testing::can_act_as_other_user()) GTEST_SKIP() << "connecting as another user needs root";
    std::mutex refused_mutex;
    std::vector<std::string> refused;
    auto server = LoopbackServer::start(get_cb, page, 60s, [&](std::string_view who) {
        std::lock_guard lock{refused_mutex};
        refused.emplace_back(who);
    });
    ASSERT_TRUE(server.has_value());
    const int port = (*server)->port();

    const auto holding = testing::request_as(testing::other_uid, port, testing::get_request("/cb?state=theirs"));
    EXPECT_TRUE(holding.ran);
    EXPECT_EQ(holding.status, 403) << holding.text;
    EXPECT_TRUE(holding.text.ends_with("\r\n\r\n")) << "a body: " << holding.text;

    // Our own idle connections fill every place the server serves, so the next one waits in the listen
    // queue until a place frees: by then its program has closed it.
    std::vector<int> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(connect_to(port));
    ASSERT_TRUE(std::all_of(idle.begin(), idle.end(), [](int fd) { return fd >= 0; }));
    const auto closed =
        testing::request_as(testing::other_uid, port, testing::get_request("/cb?state=theirs"), /*close_at_once=*/true);
    EXPECT_TRUE(closed.ran);
    ::close(idle.back());
    idle.pop_back();

    EXPECT_EQ(get(port, "/cb?state=ours").status, 200);
    auto got = (*server)->wait_for_callback(Clock::now() + 10s);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value_or("<none>"), "/cb?state=ours");
    for (int fd : idle) ::close(fd);

    std::lock_guard lock{refused_mutex};
    EXPECT_EQ(refused, (std::vector<std::string>{"uid 65534", "a socket its program had already closed"}));
}

TEST(loopback_server, waits_until_the_deadline_without_a_callback) {
    auto server = LoopbackServer::start(get_cb, page);
    ASSERT_TRUE(server.has_value());
    const auto start = Clock::now();
    std::thread other([port = (*server)->port()] {
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(get(port, "/favicon.ico").status, 404);
    });
    auto got = (*server)->wait_for_callback(start + 200ms);
    const auto waited = Clock::now() - start;
    other.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, 2s);
}

TEST(loopback_server, holds_its_port_alone_and_releases_it) {
    int port = 0;
    {
        auto server = LoopbackServer::start(get_cb, page);
        ASSERT_TRUE(server.has_value());
        port = (*server)->port();
        // Another socket of ours, even asking for address and port reuse, cannot share the port.
        EXPECT_FALSE(testing::could_bind(port));
    }
    EXPECT_EQ(connect_to(port), -1);
}

TEST(loopback_server, a_stalled_connection_does_not_hold_the_end_for_long) {
    auto server = LoopbackServer::start(get_cb, page, 300ms);
    ASSERT_TRUE(server.has_value());
    const int port = (*server)->port();
    const int stalled = connect_to(port);  // a browser's preconnect: a socket that never speaks
    ASSERT_GE(stalled, 0);
    testing::send_all(stalled, "GET /cb");  // and one cut off in its request line
    EXPECT_EQ(get(port, "/cb?state=s").status, 200);
    ASSERT_TRUE((*server)->wait_for_callback(Clock::now() + 10s)->has_value());
    const auto start = Clock::now();
    server->reset();
    EXPECT_LT(Clock::now() - start, 3s);
    ::close(stalled);
}

// Sixteen slow clients hold no worker from the browser: its callback is answered at once, and each
// of them is cut at its request's deadline however steadily it sends.
TEST(loopback_server, slow_clients_neither_hold_the_callback_nor_outlive_their_deadline) {
    auto server = LoopbackServer::start(get_cb, page, 500ms);
    ASSERT_TRUE(server.has_value());
    const int port = (*server)->port();
    testing::SlowClients slow{port, 16, 100ms};
    ASSERT_EQ(slow.connected(), 16u);

    Request r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/cb?state=s";
    r.timeout = 20s;
    const auto asked = Clock::now();
    auto answer = fetch(r, 1 << 20);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(Clock::now() - asked, 5s);
    EXPECT_EQ((*server)->wait_for_callback(Clock::now())->value_or(""), "/cb?state=s");

    const auto cut = slow.wait_cut(20s);
    for (std::size_t i = 0; i < cut.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(cut[i].has_value()) << "still connected";
        EXPECT_LT(*cut[i], 5s);
    }
}

// The caller's deadline holds while slow clients keep the server busy, and so does its stop.
TEST(loopback_server, the_wait_and_the_stop_end_on_time_with_slow_clients) {
    auto server = LoopbackServer::start(get_cb, page, 10s);
    ASSERT_TRUE(server.has_value());
    testing::SlowClients slow{(*server)->port(), 16, 100ms};
    const auto start = Clock::now();
    auto got = (*server)->wait_for_callback(start + 300ms);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
    // Stopped on a thread of its own, so a stop that waits for the clients fails here, not hangs.
    auto stopped = std::async(std::launch::async, [&] { server->reset(); });
    EXPECT_EQ(stopped.wait_for(2s), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, 2s);
    slow.stop();
    stopped.get();
}

// Sends `text` as it is and reads the answer to its end: the status, 0 when none came.
int send_raw(int port, std::string_view text) {
    const int fd = connect_to(port);
    if (fd < 0) return 0;
    std::string got;
    if (testing::send_all(fd, text)) {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.starts_with("HTTP/1.1 ") && got.size() >= 12 ? std::atoi(got.substr(9, 3).c_str()) : 0;
}

// What is no request of a browser's is refused and never taken as the callback, even where the
// test would take its target.
TEST(loopback_server, malformed_requests_are_refused_and_never_the_callback) {
    auto server = LoopbackServer::start(get_cb, page);
    ASSERT_TRUE(server.has_value());
    const int port = (*server)->port();
    const std::pair<std::string, int> cases[] = {
        {"GET /cb?state=s\r\n\r\n", 400},                     // no version
        {"GET /cb?state=s HTTP/2.0\r\n\r\n", 400},
        {"GET http://127.0.0.1/cb?state=s HTTP/1.1\r\n\r\n", 400},
        {"GET  /cb?state=s HTTP/1.1\r\n\r\n", 400},
        {std::string{"GET /cb?state=s\x01 HTTP/1.1\r\n\r\n"}, 400},
        {"G(T /cb?state=s HTTP/1.1\r\n\r\n", 400},
        {"GET /cb?state=s HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& [text, status] : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        EXPECT_EQ(send_raw(port, text), status);
    }
    EXPECT_FALSE((*server)->wait_for_callback(Clock::now())->has_value());
    // Bare line feeds are read like CRLF.
    EXPECT_EQ(send_raw(port, "GET /cb?state=s HTTP/1.0\nHost: x\n\n"), 200);
    EXPECT_EQ((*server)->wait_for_callback(Clock::now())->value_or(""), "/cb?state=s");
}

// A target with a second "?" is answered 400 before the test sees it, so such a request is not taken
// as the callback.
TEST(loopback_server, a_target_with_a_second_question_mark_is_refused) {
    auto server = LoopbackServer::start(get_cb, page);
    ASSERT_TRUE(server.has_value());
    const auto answer = testing::raw_request((*server)->port(), "GET", "/cb?token=t?x&state=s");
    EXPECT_EQ(answer.status, 400) << answer.text;
    EXPECT_FALSE((*server)->wait_for_callback(Clock::now())->has_value());
}

}  // namespace
}  // namespace korvana::net
