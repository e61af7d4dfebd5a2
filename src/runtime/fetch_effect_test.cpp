#include "runtime/fetch_effect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/http_testing.h"
#include "tests/support/loopback.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvana {
namespace {

using ornavel::FetchRequest;
using ornavel::IpAddress;

IpAddress ip(std::string_view text) { return IpAddress::parse(text).value(); }

// An HTTP peer on one loopback address that answers every connection with the same bytes and keeps
// what each request put on the wire.
class Peer {
public:
    // `read_first` false: the answer goes out as soon as a connection is accepted, for clients that
    // wait for the peer to speak first (a TLS handshake).
    Peer(const char* address, std::string answer, int port = 0, bool read_first = true)
        : m_answer(std::move(answer)), m_read_first(read_first) {
        // Listening starts in the constructor, before the thread exists, so port() is final once
        // construction ends and an early client waits in the kernel's queue until serve() gets to
        // it.
        const auto listener = testing::listen_on(address, port);
        m_listener = listener.fd;
        m_bound = listener.ok;
        m_port = listener.port;
        // Started last, because serve() reads the listener and the answer without a lock.
        m_thread = std::thread([this] { serve(); });
    }
    ~Peer() {
        // The order matters: the flag ends the loop in serve(), the join waits for it, and only
        // then is the listener closed, so the thread cannot poll a descriptor that is gone or
        // reused.
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }
    // Tests assert this before they use port(), since a fixed port may already be taken on the
    // second address.
    bool bound() const { return m_bound; }
    int port() const { return m_port; }
    std::vector<std::string> requests() {
        // Hands out a copy made under the lock, so a test can inspect it while the serving thread
        // goes on appending.
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Handles one connection at a time; a second client waits in the listen queue until the first
    // has been drained and closed.
    void serve() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            // The 20 ms timeout bounds how long an idle peer takes to notice m_stop; a timeout or
            // an error just goes round the loop again.
            if (::poll(&p, 1, 20) <= 0) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // A peer that speaks first still records an empty string, so its connection counts in
            // requests().
            std::string request = m_read_first ? read_request(fd) : std::string();
            {
                // Recorded before the answer goes out: a client that holds a response can rely on
                // its request being in the list, which lets tests read requests() right after a
                // fetch without waiting.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(std::move(request));
            }
            testing::send_all(fd, m_answer);
            ::shutdown(fd, SHUT_WR);
            // Reads until the client hangs up. Closing a socket with unread input makes TCP send a
            // reset, which could destroy the answer before the client has read it; this matters
            // most when the answer went out without reading the request.
            char drain[256];
            while (::recv(fd, drain, sizeof drain, 0) > 0) {}
            ::close(fd);
        }
    }
    static std::string read_request(int fd) { return testing::read_http_request(fd); }

    std::string m_answer;
    bool m_read_first = true;
    int m_listener = -1;
    int m_port = 0;
    bool m_bound = false;
    // Atomic because the destructor sets it on the test's thread while serve() reads it on its
    // own.
    std::atomic<bool> m_stop{false};
    // Guards m_requests, the one container both threads touch after construction.
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// In the pinning and proxy tests this body marks the peer that must not be reached; the right one
// says "pinned".
constexpr std::string_view ok_hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

FetchRequest get(std::string url) {
    FetchRequest r;
    r.method = "GET";
    r.url = std::move(url);
    return r;
}

std::string body_text(const ornavel::FetchResponse& r) { return std::string(r.body.begin(), r.body.end()); }

TEST(FetchEffect, RefusesUrlsAndMethodsBeforeAnyConnection) {
    using fetch_errors::BadRequest;
    using fetch_errors::Network;
    // Pinned somewhere nothing listens: a case that got past the checks would fail differently.
    const std::vector<IpAddress> pinned{ip("127.0.0.1")};
    // When `pinned` is false the fetch gets an empty address list, so a URL that passes the syntax
    // checks stops at the missing pin, still without a connection.
    struct Case {
        const char* url;
        const char* method;
        bool pinned;
        FetchError error;
    };
    // The rows fix exact edges. The scheme must be lower case, while the host is lowered for the
    // error text. Port 65535 passes and 65536 does not; one plus sign before digits passes, but a
    // lone plus or two do not; the twenty-digit port does not fit in 64 bits and must be refused,
    // not wrapped.
    const Case cases[] = {
        {"HTTPS://a.test/", "GET", true, BadRequest{"only http(s) URLs"}},
        {"Http://a.test/", "GET", true, BadRequest{"only http(s) URLs"}},
        {"ftp://a.test/", "GET", true, BadRequest{"only http(s) URLs"}},
        {"a.test/x", "GET", true, BadRequest{"only http(s) URLs"}},
        {"http:/a.test/", "GET", true, BadRequest{"only http(s) URLs"}},
        {"http://user@a.test/", "GET", true, BadRequest{"URL authority not allowed"}},
        {"https://user:pw@a.test:443/", "GET", true, BadRequest{"URL authority not allowed"}},
        {"http://[::1]:80/", "GET", true, BadRequest{"URL authority not allowed"}},
        {"http://a.test]/", "GET", true, BadRequest{"URL authority not allowed"}},
        {"http://a.test:/", "GET", true, BadRequest{"bad port"}},
        {"http://a.test:+/", "GET", true, BadRequest{"bad port"}},
        {"http://a.test:-/", "GET", true, BadRequest{"bad port"}},
        {"http://a.test:-1/", "GET", true, BadRequest{"bad port"}},
        {"http://a.test:8o/", "GET", true, BadRequest{"bad port"}},
        {"http://a.test:65536/", "GET", true, BadRequest{"bad port"}},
        {"http://a.test:++1/", "GET", true, BadRequest{"bad port"}},
        {"http://a.test:99999999999999999999/", "GET", true, BadRequest{"bad port"}},
        {"http://", "GET", true, BadRequest{"no host in URL"}},
        {"http:///x", "GET", true, BadRequest{"no host in URL"}},
        {"https://?q=1", "GET", true, BadRequest{"no host in URL"}},
        {"https://#f", "GET", true, BadRequest{"no host in URL"}},
        {"http://:8080/x", "GET", true, BadRequest{"no host in URL"}},
        // Ports that pass the check: the next failure shows it, no pinned address for the host.
        {"http://a.test:+8080/", "GET", false, Network{"a.test: no pinned address"}},
        {"http://a.test:0/", "GET", false, Network{"a.test: no pinned address"}},
        {"http://a.test:000443/", "GET", false, Network{"a.test: no pinned address"}},
        {"http://a.test:65535", "GET", false, Network{"a.test: no pinned address"}},
        {"https://Api.EXAMPLE.test/Path", "GET", false, Network{"api.example.test: no pinned address"}},
        // An at sign after the authority belongs to the path.
        {"http://a.test/p@x", "GET", false, Network{"a.test: no pinned address"}},
        // The pinned-address check comes before the method check.
        {"http://a.test/", "GE T", false, Network{"a.test: no pinned address"}},
        {"http://a.test/", "GE T", true, BadRequest{"bad method GE T"}},
        {"http://a.test/", "", true, BadRequest{"bad method "}},
        {"http://a.test/", "G\xc3\xa9T", true, BadRequest{"bad method G\xc3\xa9T"}},
        {"http://a.test/", "GET/", true, BadRequest{"bad method GET/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + c.method);
        FetchRequest request = get(c.url);
        request.method = c.method;
        // Both arms are spelled as spans because a conditional expression needs a common type; the
        // default-constructed one is the empty pin list.
        const auto result = blocking_fetch(request, 1024,
                                           c.pinned ? std::span<const IpAddress>(pinned) : std::span<const IpAddress>());
        ASSERT_FALSE(result.has_value());
        // Compares the whole error, so the right text under the wrong kind of error fails too.
        EXPECT_EQ(result.error(), c.error);
    }
}

TEST(FetchEffect, ConnectsOnlyToThePinnedAddresses) {
    // Two peers on one port: localhost resolves to the first, the pin names the second.
    Peer resolved("127.0.0.1", std::string(ok_hello));
    ASSERT_TRUE(resolved.bound());
    // Binds the port the kernel gave the first peer, on another loopback address, so only the
    // address can tell the two apart.
    Peer pinned_peer("127.0.0.2", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\npinned",
                     resolved.port());
    ASSERT_TRUE(pinned_peer.bound());
    const std::string port = std::to_string(resolved.port());

    struct Case {
        const char* name;
        std::string url;
        std::vector<IpAddress> pinned;
        std::string host_header;
    };
    const Case cases[] = {
        {"a name that resolves elsewhere", "http://localhost:" + port + "/where?q=1#frag", {ip("127.0.0.2")},
         "Host: localhost:" + port},
        {"a name that resolves nowhere", "http://svc.invalid:" + port + "/", {ip("127.0.0.2")},
         "Host: svc.invalid:" + port},
        {"the next pinned address after one that refuses", "http://svc.invalid:" + port + "/",
         {ip("127.0.0.3"), ip("127.0.0.2")}, "Host: svc.invalid:" + port},
        // The grant admits a port written with a plus sign or leading zeros; it reaches the same port.
        {"a port with a plus sign and leading zeros", "http://svc.invalid:+00" + port + "/p?q=+1",
         {ip("127.0.0.2")}, "Host: svc.invalid:" + port},
    };
    // Counts one request per case, so a retry or a duplicate send that reached the pinned peer
    // would show up as a wrong size.
    std::size_t expected_requests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = blocking_fetch(get(c.url), 1024, c.pinned);
        ASSERT_TRUE(result.has_value()) << std::get<fetch_errors::Network>(result.error()).message;
        EXPECT_EQ(result->status, 200);
        EXPECT_EQ(body_text(*result), "pinned");
        EXPECT_FALSE(result->glint.has_value());
        const auto seen = pinned_peer.requests();
        ASSERT_EQ(seen.size(), ++expected_requests);
        // The line breaks on both sides make this match a whole header line; without them a longer
        // port that merely starts with the same digits would pass.
        EXPECT_NE(seen.back().find("\r\n" + c.host_header + "\r\n"), std::string::npos) << seen.back();
    }
    // The first case's URL ends in #frag: the query is sent, the fragment is not.
    EXPECT_TRUE(pinned_peer.requests().front().starts_with("GET /where?q=1 HTTP/1.1\r\n"));

    // A URL that names an address itself still goes only where the pin allows: never to the address
    // written in the URL.
    const auto literal = blocking_fetch(get("http://127.0.0.1:" + port + "/"), 1024,
                                        std::vector<IpAddress>{ip("127.0.0.2")});
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(body_text(*literal), "pinned");
    // Covers every fetch above, including the one whose URL spells out this peer's own address.
    EXPECT_TRUE(resolved.requests().empty());
}

TEST(FetchEffect, PinnedFetchesIgnoreProxyVariables) {
    Peer target("127.0.0.2", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\npinned");
    ASSERT_TRUE(target.bound());
    Peer trap("127.0.0.1", std::string(ok_hello));
    ASSERT_TRUE(trap.bound());
    const std::string proxy = "http://127.0.0.1:" + std::to_string(trap.port());
    // The upper-case HTTP_PROXY is left out because libcurl deliberately ignores that spelling;
    // for the others it reads both cases.
    const char* names[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
    for (const char* name : names) ::setenv(name, proxy.c_str(), 1);
    const auto result = blocking_fetch(get("http://svc.invalid:" + std::to_string(target.port()) + "/"), 1024,
                                       std::vector<IpAddress>{ip("127.0.0.2")});
    // Cleared before the assertions, because a failed ASSERT returns from the test at once and
    // would leave the proxy set for later tests.
    for (const char* name : names) ::unsetenv(name);
    ASSERT_TRUE(result.has_value()) << std::get<fetch_errors::Network>(result.error()).message;
    EXPECT_EQ(body_text(*result), "pinned");
    EXPECT_TRUE(trap.requests().empty()) << "the request went through the proxy";
}

TEST(FetchEffect, TheSocketGuardAloneRefusesAnUnpinnedAddress) {
    // Without the resolve list libcurl connects to the address the URL names; only the guard is left.
    Peer unpinned("127.0.0.1", std::string(ok_hello));
    ASSERT_TRUE(unpinned.bound());
    Peer pinned_peer("127.0.0.2", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\npinned",
                     unpinned.port());
    ASSERT_TRUE(pinned_peer.bound());
    const std::string port = std::to_string(unpinned.port());
    // The hook is a process-wide switch, so both fetches run and it is turned off again before
    // anything is asserted; an early return in between would leave later tests without the resolve
    // list.
    net::testing_hooks::set_skip_pinned_resolve(true);
    const auto refused = blocking_fetch(get("http://127.0.0.1:" + port + "/"), 1024, std::vector<IpAddress>{ip("127.0.0.2")});
    const auto admitted = blocking_fetch(get("http://127.0.0.2:" + port + "/"), 1024, std::vector<IpAddress>{ip("127.0.0.2")});
    net::testing_hooks::set_skip_pinned_resolve(false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(std::holds_alternative<fetch_errors::Network>(refused.error()));
    EXPECT_TRUE(unpinned.requests().empty()) << "the guard let a connection to an unpinned address through";
    // The same bypass with the pinned address itself goes through: the refusal was the guard's.
    ASSERT_TRUE(admitted.has_value()) << std::get<fetch_errors::Network>(admitted.error()).message;
    EXPECT_EQ(body_text(*admitted), "pinned");
}

TEST(FetchEffect, ReturnsStatusPlainHeadersAndBodyWithoutFollowingRedirects) {
    // The answer mixes headers that survive with headers that do not: a tab inside a value is
    // kept, while the values with bytes above 0x7F or with a control byte cost the whole header.
    Peer peer("127.0.0.1",
              "HTTP/1.1 302 Found\r\n"
              "Location: http://127.0.0.1:1/elsewhere\r\n"
              "X-Tabbed: a\tb\r\n"
              "X-High: caf\xc3\xa9\r\n"
              "X-Control: a\x01z\r\n"
              "Set-Cookie: one=1\r\n"
              "Set-Cookie: two=2\r\n"
              "Content-Length: 5\r\nConnection: close\r\n\r\nmoved");
    ASSERT_TRUE(peer.bound());
    const auto result = blocking_fetch(get("http://svc.test:" + std::to_string(peer.port()) + "/a"), 1024,
                                       std::vector<IpAddress>{ip("127.0.0.1")});
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 302);
    EXPECT_EQ(body_text(*result), "moved");
    // Names come back in lower case, in wire order, and the repeated set-cookie stays as two
    // entries instead of being joined.
    const ornavel::HeaderList expected{{"location", "http://127.0.0.1:1/elsewhere"},
                                       {"x-tabbed", "a\tb"},
                                       {"set-cookie", "one=1"},
                                       {"set-cookie", "two=2"},
                                       {"content-length", "5"},
                                       {"connection", "close"}};
    EXPECT_EQ(result->headers, expected);
    // A followed redirect would have gone to port 1, so the 302 status above and this count
    // together show that the client stopped at the first answer.
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST(FetchEffect, ErrorStatusesAreAnswers) {
    Peer peer("127.0.0.1", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
    ASSERT_TRUE(peer.bound());
    const auto result = blocking_fetch(get("http://svc.test:" + std::to_string(peer.port()) + "/"), 1024,
                                       std::vector<IpAddress>{ip("127.0.0.1")});
    // A 5xx status is a value with its body, not a FetchError; the error side is for requests that
    // got no complete answer or were refused.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 503);
    EXPECT_EQ(body_text(*result), "busy");
}

TEST(FetchEffect, BodyLimitIsExact) {
    constexpr std::uint64_t limit = 10;
    // Chunked, so the client cannot tell the size from a length field.
    auto chunked = [](std::size_t n) {
        // The chunk size is written in hexadecimal: 10 bytes become "a", then ten letters, then
        // the closing zero chunk; 11 bytes become "b".
        return fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                           "{:x}\r\n{}\r\n0\r\n\r\n",
                           n, std::string(n, 'b'));
    };
    Peer exact("127.0.0.1", chunked(limit));
    // One byte above the limit, so the two peers pin down the boundary from both sides.
    Peer over("127.0.0.1", chunked(limit + 1));
    ASSERT_TRUE(exact.bound() && over.bound());
    const std::vector<IpAddress> pinned{ip("127.0.0.1")};
    const auto fits = blocking_fetch(get("http://svc.test:" + std::to_string(exact.port()) + "/"), limit, pinned);
    ASSERT_TRUE(fits.has_value());
    EXPECT_EQ(fits->body.size(), limit);
    const auto too_big = blocking_fetch(get("http://svc.test:" + std::to_string(over.port()) + "/"), limit, pinned);
    ASSERT_FALSE(too_big.has_value());
    // The error carries the configured limit, 10, not the 11 bytes the peer offered.
    EXPECT_EQ(too_big.error(), FetchError{fetch_errors::TooLarge{limit}});
}

TEST(FetchEffect, SendsMethodHeadersAndBodyAsGivenAndNoBodyWhenEmpty) {
    Peer peer("127.0.0.1", std::string(ok_hello));
    ASSERT_TRUE(peer.bound());
    const std::vector<IpAddress> pinned{ip("127.0.0.1")};
    const std::string url = "http://svc.test:" + std::to_string(peer.port()) + "/submit";

    FetchRequest empty = get(url);
    empty.method = "POST";
    // Mixed case and reverse order on purpose: a client that sorted or normalised header names
    // would fail the checks below.
    empty.headers = {{"X-Second", "2"}, {"x-first", "1"}};
    ASSERT_TRUE(blocking_fetch(empty, 1024, pinned).has_value());

    FetchRequest full = get(url);
    // Lower case on purpose; the method has to arrive exactly as written.
    full.method = "put";
    full.headers = {{"content-type", "text/plain"}};
    full.body = {'d', 'a', 't', 'a'};
    ASSERT_TRUE(blocking_fetch(full, 1024, pinned).has_value());

    const auto seen = peer.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen[0].starts_with("POST /submit HTTP/1.1\r\n")) << seen[0];
    const auto second = seen[0].find("\r\nX-Second: 2\r\n"), first = seen[0].find("\r\nx-first: 1\r\n");
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(second, first);
    // An empty body means no framing header at all, even for POST, where an HTTP client might
    // otherwise announce a length of zero.
    EXPECT_EQ(seen[0].find("Content-Length"), std::string::npos) << seen[0];
    EXPECT_EQ(seen[0].find("Transfer-Encoding"), std::string::npos) << seen[0];
    EXPECT_TRUE(seen[0].ends_with("\r\n\r\n"));

    EXPECT_TRUE(seen[1].starts_with("put /submit HTTP/1.1\r\n")) << seen[1];
    // Four is the size of "data", which must follow the blank line with nothing after it.
    EXPECT_NE(seen[1].find("\r\nContent-Length: 4\r\n"), std::string::npos);
    EXPECT_TRUE(seen[1].ends_with("\r\n\r\ndata"));
}

TEST(FetchEffect, NetworkFailuresAreOfflineWithoutTheUrl) {
    const korvana::testing::RefusingPort refusing;
    ASSERT_NE(refusing.port(), 0);
    // Promises 100 bytes and delivers 5 before closing, so the fetch must fail instead of
    // returning the short body as if it were complete.
    Peer cut("127.0.0.1", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nshort");
    Peer plain("127.0.0.1", std::string(ok_hello));
    // A TLS client opens with a handshake message, not an HTTP request, so this peer answers
    // without reading; its plain text then breaks the handshake.
    Peer speaks_first("127.0.0.1", std::string(ok_hello), 0, false);
    ASSERT_TRUE(cut.bound() && plain.bound() && speaks_first.bound());
    const std::vector<IpAddress> pinned{ip("127.0.0.1")};
    struct Case {
        const char* name;
        std::string url;
    };
    // Each URL carries the same marker in its query, which lets the loop check that no message
    // repeats it, whatever stage the failure came from.
    const Case cases[] = {
        {"refused", fmt::format("http://svc.test:{}/?key=s3cret", refusing.port())},
        {"cut body", fmt::format("http://svc.test:{}/?key=s3cret", cut.port())},
        {"TLS to a peer that speaks plain HTTP", fmt::format("https://svc.test:{}/?key=s3cret", speaks_first.port())},
        {"invalid header", fmt::format("http://svc.test:{}/?key=s3cret", plain.port())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FetchRequest request = get(c.url);
        // Keyed on the case's name, so renaming that row without this string would send a valid
        // request and the case would fail. The space is what makes the header name invalid.
        if (std::string_view(c.name) == "invalid header") request.headers = {{"bad name", "v"}};
        const auto result = blocking_fetch(request, 1024, pinned);
        ASSERT_FALSE(result.has_value());
        // Null for any other kind of error, so a bad header name too must be reported as Network,
        // not as BadRequest.
        const auto* network = std::get_if<fetch_errors::Network>(&result.error());
        ASSERT_NE(network, nullptr);
        EXPECT_FALSE(network->message.empty());
        EXPECT_EQ(network->message.find("s3cret"), std::string::npos) << network->message;
    }
    // The header was refused before it reached the wire.
    EXPECT_TRUE(plain.requests().empty());
}

TEST(FetchEffect, ErrorTextDropsTheUrl) {
    EXPECT_EQ(fetch_error_text("error sending request for url (http://a.test/?k=v): timed out", "http://a.test/?k=v")
                  .message,
              "error sending request for url (): timed out");
    // Text that does not contain the URL passes through unchanged.
    EXPECT_EQ(fetch_error_text("Couldn't connect to server", "http://a.test/").message, "Couldn't connect to server");
    // Every occurrence is cut, not just the first, and the spaces around each stay, hence the
    // double space and the trailing one.
    EXPECT_EQ(fetch_error_text("x http://a/ y http://a/", "http://a/").message, "x  y ");
}

}  // namespace
}  // namespace korvana
