/*
 * Runs perform and fetch against real sockets on loopback, with the peer's answers spelled out as
 * raw HTTP text. A RawPeer opens its listener in the constructor and serves one connection on its
 * own thread: accept, read the request, hand it to the test's script, close. What the script sees
 * goes back to the test thread through promises and atomics captured by reference, so these are
 * declared before the peer and outlive the join in its destructor. A script that holds the
 * connection open must be released before the test returns, or that join would block.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

namespace korvana::net {
namespace {

using namespace std::chrono_literals;

// A one-connection HTTP peer on loopback that shows exactly what the client put on the wire.
class RawPeer {
public:
    using Script = std::function<void(int fd, const std::string& request)>;

    // The thread starts last, once listener_ and port_ are set, because its body reads listener_
    // without a lock. The script is moved into the thread's closure and so lives as long as the
    // thread does.
    explicit RawPeer(Script script) {
        const auto listener = testing::listen_on("127.0.0.1", 0, 1);
        EXPECT_TRUE(listener.ok);
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this, script = std::move(script)] {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd, read_request(fd));
            ::close(fd);
        });
    }
    // Shutting the listener down first wakes a thread still blocked in accept, which then returns
    // without running the script; this is how a peer that nobody connected to ends. The descriptor
    // is closed only after the join, so its number cannot be reused while the thread may still
    // pass it to accept.
    ~RawPeer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "/x") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    static void send(int fd, std::string_view text) { testing::send_all(fd, text); }

private:
    static std::string read_request(int fd) { return testing::read_http_request(fd); }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The zero length lets the client finish at the blank line instead of waiting for a body.
constexpr std::string_view ok_empty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(Http, SendsHeadersInOrderWithoutExpectAndTheBodyAsIs) {
    std::promise<std::string> seen;
    RawPeer peer([&](int fd, const std::string& request) {
        seen.set_value(request);
        RawPeer::send(fd, ok_empty);
    });
    Request request;
    request.method = "POST";
    request.url = peer.url("/v1/runs/segment");
    // The names are deliberately not in alphabetical order, so a client that sorted them would
    // fail the position checks below. The empty value is a case of its own: libcurl takes a plain
    // "name:" line as an order to leave that header out.
    request.headers = {{"x-b", "2"}, {"x-a", "1"}, {"content-type", "application/json"}, {"x-empty", ""}};
    // Large enough that a client would normally ask for 100-continue first.
    request.body = std::string(2 << 20, 'q');
    // A handler with no callbacks set is valid: the response is read to its end and the outcome is
    // still completed.
    const auto outcome = perform(request, {});
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, Outcome::completed);

    const std::string raw = seen.get_future().get();
    EXPECT_TRUE(raw.starts_with("POST /v1/runs/segment HTTP/1.1\r\n"));
    // Each pattern starts and ends with a line break, so it matches a whole header line and not
    // part of a longer name or value. The request line comes first, so even the first header has a
    // line break before it.
    const auto b = raw.find("\r\nx-b: 2\r\n"), a = raw.find("\r\nx-a: 1\r\n"),
               ct = raw.find("\r\ncontent-type: application/json\r\n");
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(ct, std::string::npos);
    EXPECT_LT(b, a);
    EXPECT_LT(a, ct);
    // Matched only up to the colon, so a blank after it makes no difference.
    EXPECT_NE(raw.find("\r\nx-empty:"), std::string::npos);
    EXPECT_EQ(raw.find("Expect:"), std::string::npos);
    // The 4 skips the blank line's own "\r\n\r\n"; everything after it must equal the 2,097,152
    // bytes put into the request.
    const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    EXPECT_EQ(body, *request.body);
}

TEST(Http, DeliversChunksAsTheyArrive) {
    // The promise carries the signal from the client's on_body back to the peer's script, which
    // makes the order of events certain without relying on sleeps.
    std::promise<void> first_seen;
    auto first_seen_future = first_seen.get_future();
    RawPeer peer([&](int fd, const std::string&) {
        // The chunk size counts the newline: "first\n" is 6 bytes, and "second\n" below is 7. The
        // zero-length chunk after that ends the body.
        RawPeer::send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nfirst\n\r\n");
        // The second chunk goes out only after the client saw the first one: a client that
        // buffered the body would wait here until its time-out.
        if (first_seen_future.wait_for(5s) != std::future_status::ready) return;
        RawPeer::send(fd, "7\r\nsecond\n\r\n0\r\n\r\n");
    });
    Request request;
    request.url = peer.url();
    // Longer than the peer's own 5 s wait, so the whole exchange still fits when the signal is
    // slow to come.
    request.timeout = 10s;
    std::string body;
    long status = 0;
    ResponseHandler handler;
    handler.on_status = [&](long s) {
        status = s;
        return Flow::go_on;
    };
    handler.on_body = [&](std::string_view chunk) {
        // A promise may be set only once, and body is empty only until the first append, so later
        // chunks skip this call.
        if (body.empty()) first_seen.set_value();
        body.append(chunk);
        return Flow::go_on;
    };
    const auto outcome = perform(request, handler);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, Outcome::completed);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "first\nsecond\n");
}

TEST(Http, DoesNotFollowRedirects) {
    RawPeer peer([](int fd, const std::string&) {
        // Following the Location would mean connecting to port 1, where nothing listens, and fetch
        // would then fail. Getting the 302 with its 5-byte body shows that the redirect itself was
        // handed back.
        RawPeer::send(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\n"
                          "Content-Length: 5\r\nConnection: close\r\n\r\nmoved");
    });
    Request request;
    request.url = peer.url();
    const auto response = fetch(request, 1024);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->body, "moved");
}

TEST(Http, HeldResponseEndsAtTheWholeRequestTimeout) {
    std::atomic<bool> release{false};
    RawPeer peer([&](int fd, const std::string&) {
        // One complete chunk and no terminating one: the client has data but must go on waiting,
        // so only the time-out can end the transfer.
        RawPeer::send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab\n\r\n");
        while (!release.load()) std::this_thread::sleep_for(5ms);
    });
    Request request;
    request.url = peer.url();
    // Room for the first chunk to come in on a busy machine before the limit ends the wait.
    request.timeout = 2s;
    std::string body;
    ResponseHandler handler;
    handler.on_body = [&](std::string_view c) {
        body.append(c);
        return Flow::go_on;
    };
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = perform(request, handler);
    // Set before any assertion, since a failed ASSERT returns from the test at once and the peer's
    // destructor would then join a thread still looping on this flag.
    release = true;
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, ErrorCode::unavailable);
    EXPECT_NE(outcome.error().message.find("timed out"), std::string::npos) << outcome.error().message;
    EXPECT_EQ(body, "ab\n");  // what came before the hold was delivered
    // A loose upper bound for slow machines; the limit under test is the 2 s above.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(Http, CancellationAbortsAWaitingTransferAtOnce) {
    std::atomic<bool> release{false};
    RawPeer peer([&](int fd, const std::string&) {
        // Headers alone, with no chunk, so the client is idle on the socket when the flag changes
        // and no arriving data can prompt it to look.
        RawPeer::send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        while (!release.load()) std::this_thread::sleep_for(5ms);
    });
    std::atomic<bool> cancel{false};
    Request request;
    request.url = peer.url();
    request.timeout = 60s;
    request.cancelled = [&] { return cancel.load(); };
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = perform(request, {});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Joined before the assertions because destroying a std::thread that is still joinable ends
    // the program. The elapsed time was taken earlier and does not include this wait.
    canceller.join();
    release = true;
    // Cancelling is a successful result with its own outcome, not an error, so the Result must
    // hold a value here.
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, Outcome::cancelled);
    EXPECT_LT(elapsed, 5s);  // far below the 60 s time-out
}

TEST(Http, FailuresCarryTheClientText) {
    struct Case {
        const char* name;
        std::function<void(int, const std::string&)> script;
        std::size_t max_body;
        const char* text;
    };
    const Case cases[] = {
        {"cut body",
         [](int fd, const std::string&) {
             // 100 bytes are promised and 5 sent before the script returns and the peer closes the
             // connection, so the body ends 95 bytes short.
             RawPeer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
         },
         1024, "transfer closed"},
        {"body over the cap",
         [](int fd, const std::string&) {
             // The answer is complete and well formed, so the cap is the only reason to fail: 10
             // bytes against a max_body of 4. The expected text quotes that cap.
             RawPeer::send(fd, "HTTP/1.1 500 X\r\nContent-Length: 10\r\nConnection: close\r\n\r\n0123456789");
         },
         4, "exceeds 4 bytes"},
    };
    for (const auto& c : cases) {
        RawPeer peer(c.script);
        Request request;
        request.url = peer.url();
        const auto response = fetch(request, c.max_body);
        ASSERT_FALSE(response) << c.name;
        EXPECT_NE(response.error().message.find(c.text), std::string::npos)
            << c.name << ": " << response.error().message;
    }
    // Nothing listens on port 1 of loopback.
    Request refused;
    refused.url = "http://127.0.0.1:1/";
    const auto response = fetch(refused, 16);
    ASSERT_FALSE(response);
    // Only the presence of a text is checked, which leaves the wording of a refused connection
    // open.
    EXPECT_FALSE(response.error().message.empty());
}

TEST(Http, HandlerStopEndsTheTransferWithoutError) {
    RawPeer peer([](int fd, const std::string&) {
        RawPeer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nabcdef");
    });
    Request request;
    request.url = peer.url();
    ResponseHandler handler;
    // Stops at the first chunk, however many of the 6 bytes it holds. The result is a value,
    // stopped, and not an error.
    handler.on_body = [](std::string_view) { return Flow::stop; };
    const auto outcome = perform(request, handler);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, Outcome::stopped);
}

TEST(Http, GivesTheFinalResponseHeadersInOrderWithLowerCaseNames) {
    RawPeer peer([](int fd, const std::string&) {
        // The interim 100 response has a field of its own, which must not show up in the result.
        // The final response covers the other rules: blanks around a value are trimmed, and a
        // repeated name stays as two entries.
        RawPeer::send(fd, "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                          "HTTP/1.1 201 Created\r\nX-Zeta:  last one  \r\nSet-Cookie: a=1\r\n"
                          "Set-Cookie: b=2\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    });
    Request request;
    request.url = peer.url();
    const auto response = fetch(request, 1024);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);
    // Header defines no comparison, so the fields are copied into pairs, which compare directly
    // and which the test library can print on a mismatch.
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : response->headers) headers.emplace_back(h.name, h.value);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"x-zeta", "last one"}, {"set-cookie", "a=1"}, {"set-cookie", "b=2"},
        {"content-length", "2"}, {"connection", "close"}};
    EXPECT_EQ(headers, expected);
}

TEST(Http, MethodsWithoutABodyGoOutAsTheyAre) {
    struct Case {
        const char* method;
        const char* answer;
    };
    // HEAD is answered with a length but no body: the client must not wait for one.
    const Case cases[] = {
        {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n"},
        {"POST", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"DELETE", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        // Made anew for each case, as a promise can deliver only one value.
        std::promise<std::string> seen;
        RawPeer peer([&](int fd, const std::string& request) {
            seen.set_value(request);
            RawPeer::send(fd, c.answer);
        });
        Request request;
        request.method = c.method;
        request.url = peer.url();
        request.timeout = 10s;
        const auto start = std::chrono::steady_clock::now();
        const auto response = fetch(request, 1024);
        ASSERT_TRUE(response) << response.error().message;
        // Half the request's time-out: a client waiting for the 50 bytes that the HEAD answer
        // announces would not be done by then.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        const std::string raw = seen.get_future().get();
        EXPECT_TRUE(raw.starts_with(std::string(c.method) + " /x HTTP/1.1\r\n")) << raw;
        // With no body set, even POST must not announce a length of zero.
        EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
    }
}

// The bad headers are, in order: a line break in the value, a NUL in the value, a blank in the
// name, a colon in the name, an empty name, and a DEL character in the value. The explicit length
// 8 keeps the NUL and the text after it, since the string would otherwise end at "nul".
TEST(Http, RefusesHeadersThatCouldBreakTheRequestBeforeSending) {
    const std::vector<Header> bad[] = {
        {{"x-a", "1\r\nx-injected: 2"}},
        {{"x-a", std::string("nul\0byte", 8)}},
        {{"x a", "1"}},
        {{"x-a:", "1"}},
        {{"", "1"}},
        {{"x-a", "del\x7f"}},
    };
    std::atomic<int> connections{0};
    RawPeer peer([&](int, const std::string&) { ++connections; });
    for (const auto& headers : bad) {
        Request request;
        request.url = peer.url();
        request.headers = headers;
        const auto response = fetch(request, 16);
        ASSERT_FALSE(response) << headers.front().name;
    }
    // Tabs, blanks, an empty value and bytes from 0x80 up are field content.
    Request fine;
    // This request fails too, but for want of a listener. An error text without the word "header"
    // shows that the fields passed the check and the client went on to connect.
    fine.url = "http://127.0.0.1:1/";
    fine.headers = {{"x-a", "a\tb c"}, {"x-b", ""}, {"x-c", "caf\xc3\xa9"}};
    const auto response = fetch(fine, 16);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message.find("header"), std::string::npos) << response.error().message;
    EXPECT_EQ(connections.load(), 0);
}

TEST(Http, PinnedAddressesReplaceTheNameLookup) {
    std::promise<std::string> seen;
    RawPeer peer([&](int fd, const std::string& request) {
        seen.set_value(request);
        RawPeer::send(fd, ok_empty);
    });
    Request request;
    // The .invalid domain is reserved and never resolves, so an answer can only come by way of the
    // pinned address. The Host header must still carry the URL's name.
    request.url = "http://no-such-host.invalid:" + std::to_string(peer.port()) + "/x";
    request.pinned_addresses = {"127.0.0.1"};
    const auto response = fetch(request, 16);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_NE(seen.get_future().get().find("\r\nHost: no-such-host.invalid:"), std::string::npos);

    Request bad = request;
    // A name is not accepted as a pin, not even localhost, since it would need the very lookup
    // that pinning replaces.
    bad.pinned_addresses = {"localhost"};
    const auto refused = fetch(bad, 16);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "not an IP address: localhost");
}

TEST(Http, PinnedIpv6AddressIsUsedAsWritten) {
    const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
    // The zeroed port asks the system to pick a free one; getsockname below reads back which it
    // was.
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0) {
        if (listener >= 0) ::close(listener);
        // Ends the test as skipped, before the server thread exists, so there is nothing to join.
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    std::thread server([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        char buf[4096];
        (void)::recv(fd, buf, sizeof buf, 0);
        // A 204 has no body by definition, so the answer needs no length.
        RawPeer::send(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
        ::close(fd);
    });
    Request request;
    request.url = "http://six.invalid:" + std::to_string(ntohs(addr.sin6_port)) + "/";
    // Written bare, without the square brackets an IPv6 address needs inside a URL.
    request.pinned_addresses = {"::1"};
    request.timeout = 10s;
    const auto response = fetch(request, 16);
    ::shutdown(listener, SHUT_RDWR);
    // The listener is shut down just before, so a server still waiting in accept is released if
    // the client never connected. Both come ahead of the assertion, which could otherwise return
    // with the thread still joinable.
    server.join();
    ::close(listener);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 204);
}

}  // namespace
}  // namespace korvana::net
