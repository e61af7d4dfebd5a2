#include "net/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/http.h"
#include "tests/support/loopback.h"

namespace korvana::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const LoopbackPage page{"text/html; charset=utf-8", "<p>done</p>"};

using testing::connect_to;

// Sends one request line as given (no client library rewrites the target) and reads the whole answer.
std::string raw_get(int port, const std::string& target) {
    const int fd = connect_to(port);
    if (fd < 0) return {};
    testing::send_all(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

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

TEST(loopback_server, other_targets_get_404_and_the_first_callback_its_raw_target) {
    auto server = LoopbackServer::start("/cb", page);
    ASSERT_TRUE(server.has_value());
    const int port = (*server)->port();
    ASSERT_GT(port, 0);

    for (const char* target : {"/favicon.ico", "/", "/c", "/CB?token=x"}) {
        SCOPED_TRACE(target);
        auto r = get(port, target);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(header(r, "cache-control"), "no-store");
        EXPECT_EQ(header(r, "referrer-policy"), "no-referrer");
    }
    // Nothing so far counts as the callback.
    auto none = (*server)->wait_for_callback(Clock::now());
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // "+" and escapes arrive exactly as sent; any path after the three bytes still counts.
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

    // Only the first callback is served.
    EXPECT_EQ(get(port, "/cb?token=second").status, 404);
    EXPECT_EQ((*server)->wait_for_callback(Clock::now())->value_or(""), target);
}

TEST(loopback_server, waits_until_the_deadline_without_a_callback) {
    auto server = LoopbackServer::start("/cb", page);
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
        auto server = LoopbackServer::start("/cb", page);
        ASSERT_TRUE(server.has_value());
        port = (*server)->port();
        // Another socket of ours, even asking for address and port reuse, cannot share the port.
        EXPECT_FALSE(testing::could_bind(port));
    }
    EXPECT_EQ(connect_to(port), -1);
}

TEST(loopback_server, a_stalled_connection_does_not_hold_the_end_for_long) {
    auto server = LoopbackServer::start("/cb", page, 300ms);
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

// The library answers a target with a second "?" with 400 before any handler sees it, so such a
// request is not taken as the callback.
TEST(loopback_server, a_target_with_a_second_question_mark_is_refused_by_the_library) {
    auto server = LoopbackServer::start("/cb", page);
    ASSERT_TRUE(server.has_value());
    const std::string answer = raw_get((*server)->port(), "/cb?token=t?x&state=s");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
    EXPECT_FALSE((*server)->wait_for_callback(Clock::now())->has_value());
}

}  // namespace
}  // namespace korvana::net
