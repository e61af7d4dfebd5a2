// The local cast host on its own (each operation and the token streaming) and through the real
// sandbox, with the step forwarder guest fetching from the dev account service on loopback and
// delegating to fake agent scripts on a private PATH.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dev_service.h"
#include "ornavel/src/runtime/cast.h"
#include "ornavel/src/runtime/resolver.h"
#include "platform/fake/temp_dir.h"
#include "runtime/local_cast_host.h"
#include "runtime/local_step.h"
#include "runtime/local_step_test_support.h"
#include "tests/support/loopback.h"

namespace korvana {
namespace {

using ornavel::FetchRequest;
using testing_support::as_bytes;
using testing_support::ForwarderScript;
using testing_support::loopback;

struct Tokens {
    std::vector<std::string> sent;
    TokenSink sink() {
        return [this](std::string_view t) { sent.emplace_back(t); };
    }
};

void emit(LocalCastHost& host, std::string_view bytes) { host.emit(as_bytes(bytes)); }

TEST(LocalCastHostStream, tokens_are_the_longest_valid_utf8_prefixes_of_what_was_emitted) {
    {
        Tokens tokens;
        LocalCastHost host{tokens.sink(), 1024};
        emit(host, "\xC3");
        EXPECT_TRUE(tokens.sent.empty());
        emit(host, "\xA9");
        EXPECT_EQ(tokens.sent, std::vector<std::string>{"\xC3\xA9"});
    }
    {
        // An invalid byte blocks the stream for the rest of the cast; what came before still went out.
        Tokens tokens;
        LocalCastHost host{tokens.sink(), 1024};
        emit(host, "ab");
        emit(host, "\xFF");
        emit(host, "cd");
        EXPECT_EQ(tokens.sent, std::vector<std::string>{"ab"});
    }
    {
        // A four-byte character in three pieces, with text around it.
        Tokens tokens;
        LocalCastHost host{tokens.sink(), 1024};
        emit(host, "x\xF0\x9F");
        emit(host, "\x98");
        emit(host, "\x80y");
        EXPECT_EQ(tokens.sent, (std::vector<std::string>{"x", "\xF0\x9F\x98\x80y"}));
    }
}

TEST(LocalCastHostStream, valid_prefix_lengths) {
    struct Row {
        std::string bytes;
        std::size_t prefix;
    };
    const std::vector<Row> rows = {
        {"", 0},
        {"plain", 5},
        {"a\xC3", 1},                  // unfinished two-byte character
        {"\xE2\x82\xAC!", 4},          // euro sign
        {"\xC0\xAF", 0},               // overlong
        {"ok\xED\xA0\x80", 2},         // surrogate
        {"\xF4\x90\x80\x80", 0},       // past U+10FFFF
        {"\xF0\x9F\x98\x80", 4},
        {"a\x80", 1},                  // stray continuation byte
    };
    for (const auto& row : rows) EXPECT_EQ(valid_utf8_prefix(row.bytes), row.prefix) << row.bytes;
}

TEST(LocalCastHostFetch, failure_texts_carry_the_forms_the_run_error_mapper_reads) {
    EXPECT_EQ(fetch_failure_text(fetch_errors::BadRequest{"bad port"}), "BadRequest(\"bad port\")");
    EXPECT_EQ(fetch_failure_text(fetch_errors::BadRequest{"a \"q\" \\ b\n\x01"}),
              "BadRequest(\"a \\\"q\\\" \\\\ b\\n\\u{1}\")");
    EXPECT_EQ(fetch_failure_text(fetch_errors::TooLarge{2'097'152}), "TooLarge(2097152)");
    EXPECT_EQ(fetch_failure_text(fetch_errors::Network{"connection refused"}), "offline: connection refused");
}

TEST(LocalCastHostFetch, real_requests_answer_refuse_and_cap_as_the_fetch_effect_decides) {
    devservice::DevService service{"host-test-key"};
    ASSERT_GT(service.start(0), 0);
    const std::string body(3000, 'z');
    service.set_artifact("blob", body);
    const auto pinned = loopback();
    FetchRequest request{"GET", service.base_url() + "/v1/artifacts/blob", {{"x-api-key", "host-test-key"}}, {}, 500};

    LocalCastHost roomy{TokenSink{}, 4096};
    auto ok = roomy.fetch(request, pinned);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(std::string(ok->body.begin(), ok->body.end()), body);
    EXPECT_FALSE(ok->glint.has_value());  // never priced here, whatever price_max the guest declared

    LocalCastHost tight{TokenSink{}, 1000};
    auto big = tight.fetch(request, pinned);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "TooLarge(1000)");

    FetchRequest userinfo = request;
    userinfo.url = "http://user:pw@127.0.0.1:" + std::to_string(service.port()) + "/";
    auto refused = roomy.fetch(userinfo, pinned);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "BadRequest(\"URL authority not allowed\")");

    FetchRequest nowhere = request;
    nowhere.url = "http://127.0.0.1:1/";
    auto offline = roomy.fetch(nowhere, pinned);
    ASSERT_FALSE(offline);
    EXPECT_TRUE(offline.error().starts_with("offline: ")) << offline.error();
    service.stop();
}

// A directory that is the whole PATH while it lives.
class PrivatePath {
public:
    PrivatePath() {
        if (const char* old = std::getenv("PATH")) m_old = old;
        ::setenv("PATH", m_dir.path().c_str(), 1);
    }
    ~PrivatePath() {
        if (m_old) ::setenv("PATH", m_old->c_str(), 1);
        else ::unsetenv("PATH");
    }
    void script(const std::string& name, const std::string& body) {
        const auto path = m_dir / name;
        std::ofstream{path} << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }

private:
    platform::TempDir m_dir;
    std::optional<std::string> m_old;
};

TEST(LocalCastHostDelegate, agents_answer_or_fail_with_the_agent_prefixes) {
    PrivatePath path;
    path.script("codex", "/bin/cat >/dev/null\nprintf 'codex replied'\n");
    LocalCastHost host{TokenSink{}, 1024};

    auto reply = host.delegate({"codex", "summarise", std::nullopt});
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text, "codex replied");
    EXPECT_EQ(reply->served_by, "codex");
    EXPECT_FALSE(reply->glint.has_value());

    auto unsupported = host.delegate({"gemini", "p", std::nullopt});
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), "agent-unsupported:gemini");

    auto missing = host.delegate({"claude", "p", std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "agent-missing:claude");

    // Other agent failures keep the agent module's own text.
    path.script("claude", "/bin/cat >/dev/null\necho broken >&2\nexit 3\n");
    auto failed = host.delegate({"claude", "p", std::nullopt});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("agent failed")) << failed.error();
}

TEST(LocalCastHostRefusals, server_only_effects_are_refused_and_seed_is_fresh) {
    LocalCastHost host{TokenSink{}, 1024};
    auto invoked = host.invoke(ornavel::InvokeRequest{});
    ASSERT_FALSE(invoked);
    EXPECT_EQ(invoked.error(), "composition runs on the server venue");
    auto opened = host.llm(ornavel::LlmRequest{});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "this ornavel has no model access");

    auto a = host.seed();
    auto b = host.seed();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->seed, b->seed);
    EXPECT_GT(a->now_unix_ms, 1'600'000'000'000u);
    EXPECT_LE(a->now_unix_ms, b->now_unix_ms);
}

TEST(LocalCastHostSeed, hash_and_clock_arithmetic) {
    // The published SipHash-2-4 vector for empty input under the keys 00 01 .. 0f checks the rounds
    // the seed uses with fewer of them.
    EXPECT_EQ(siphash_empty(0x0706050403020100ULL, 0x0F0E0D0C0B0A0908ULL, 2, 4), 0x726fdb47dd0e0e31ULL);
    EXPECT_NE(siphash_empty(1, 2, 1, 3), siphash_empty(2, 2, 1, 3));
    EXPECT_EQ(unix_ms_saturating(1, 999'999'999), 1999u);
    EXPECT_EQ(unix_ms_saturating(~std::uint64_t{0}, 0), ~std::uint64_t{0});
}

// Through the sandbox: the guest's fetch and delegation reach the outside, its output streams.
TEST(LocalCastHostCast, a_live_cast_fetches_delegates_and_streams_through_this_host) {
    devservice::DevService service{"host-test-key"};
    ASSERT_GT(service.start(0), 0);
    service.set_artifact("note", "fetched text");
    PrivatePath path;
    path.script("claude", "/bin/cat >/dev/null\nprintf 'delegated'\n");

    auto runtime = testing_support::shared_runtime();
    ASSERT_TRUE(runtime);
    auto artifact = testing_support::load_guest(*runtime, "step_forwarder");
    ASSERT_TRUE(artifact);

    ornavel::Grant grant = ornavel::default_grant();
    grant.allowed_hosts = {"127.0.0.1:" + std::to_string(service.port())};
    grant.agents = {"claude"};
    grant.max_fetches = 1;
    grant.max_delegations = 1;
    ornavel::FixedLocalAddresses local;  // loopback under the switch is never asked about
    ASSERT_TRUE(ornavel::pin_allowed_hosts(grant, local, ornavel::PinPolicy{.allow_loopback = true}));  // a loopback peer
    Tokens tokens;
    auto host = std::make_shared<LocalCastHost>(tokens.sink(), grant.max_payload_bytes);
    auto bound = ornavel::bind_grant(runtime, grant, host);
    ASSERT_TRUE(bound) << bound.error().text();

    // The fetch reply reaches the guest as an encoded response record, which is not text: it is
    // emitted last, so the stream stops there while the output keeps it.
    ForwarderScript script;
    script.delegate(ornavel::DelegateRequest{"claude", "go on", std::nullopt});
    script.emit("\xC3");
    script.emit("\xA9!");
    script.fetch(FetchRequest{"GET", service.base_url() + "/v1/artifacts/note",
                              {{"x-api-key", "host-test-key"}}, {}, std::nullopt});
    const auto input = encode_cast_input(CastInput{script.text(), "", {}});
    ASSERT_TRUE(input);
    const auto outcome = ornavel::cast_live(*bound, *artifact, *input);
    ASSERT_TRUE(outcome.result) << outcome.result.error().text();
    const std::string output(outcome.result->begin(), outcome.result->end());
    EXPECT_TRUE(output.starts_with("delegated\xC3\xA9!\xC8\x01")) << output;  // status 200
    EXPECT_TRUE(output.ends_with(std::string("\x0C" "fetched text") + '\0')) << output;  // no glint
    EXPECT_EQ(tokens.sent, (std::vector<std::string>{"delegated", "\xC3\xA9!"}));
    EXPECT_EQ(outcome.receipt.delegations.size(), 1u);
    EXPECT_EQ(outcome.receipt.egress.size(), 1u);
    service.stop();
}

// A loopback HTTP peer that keeps every request's bytes as they came off the wire and answers "ok".
class RecordingPeer {
public:
    RecordingPeer() : m_listener{korvana::testing::listen_on("127.0.0.1")} {
        if (m_listener.ok) m_thread = std::thread([this] { serve(); });
    }
    ~RecordingPeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener.fd >= 0) ::close(m_listener.fd);
    }
    bool ok() const { return m_listener.ok; }
    int port() const { return m_listener.port; }
    std::vector<std::string> requests() {
        std::lock_guard lock{m_mutex};
        return m_requests;
    }

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_listener.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int fd = ::accept4(m_listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::string request = korvana::testing::read_http_request(fd);
            {
                std::lock_guard lock{m_mutex};
                m_requests.push_back(std::move(request));
            }
            korvana::testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            ::close(fd);
        }
    }
    korvana::testing::Listener m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

// The grant and the secret splice key on the URL's host; a guest Host header would carry the secret
// to whichever virtual host it names on the same front end.
TEST(LocalCastHostCast, a_guest_host_header_never_reaches_the_wire) {
    RecordingPeer peer;
    ASSERT_TRUE(peer.ok());
    auto runtime = testing_support::shared_runtime();
    ASSERT_TRUE(runtime);
    auto artifact = testing_support::load_guest(*runtime, "step_forwarder");
    ASSERT_TRUE(artifact);

    const std::string authority = "127.0.0.1:" + std::to_string(peer.port());
    ornavel::Grant grant = ornavel::default_grant();
    grant.allowed_hosts = {authority};
    grant.secrets = {{"token", "127.0.0.1", "s3cr3t"}};
    ornavel::FixedLocalAddresses local;  // loopback under the switch is never asked about
    ASSERT_TRUE(ornavel::pin_allowed_hosts(grant, local, ornavel::PinPolicy{.allow_loopback = true}));  // a loopback peer
    auto host = std::make_shared<LocalCastHost>(TokenSink{}, grant.max_payload_bytes);
    auto bound = ornavel::bind_grant(runtime, grant, host);
    ASSERT_TRUE(bound) << bound.error().text();

    auto fetch_with = [&](std::string name) {
        ForwarderScript script;
        script.fetch(FetchRequest{"GET", "http://" + authority + "/a",
                                  {{std::move(name), "other.example"}, {"Authorization", "Bearer {{secret.token}}"}},
                                  {}, std::nullopt});
        const auto input = encode_cast_input(CastInput{script.text(), "", {}});
        return ornavel::cast_live(*bound, *artifact, *input);
    };

    for (const char* name : {"Host", "host", "HOST"}) {
        SCOPED_TRACE(name);
        const auto refused = fetch_with(name);
        ASSERT_FALSE(refused.result);
        EXPECT_EQ(refused.result.error().kind(), ornavel::ErrorKind::AbiViolation);
        EXPECT_EQ(refused.result.error().text(),
                  fmt::format("guest violated the ABI: fetch header {} may not be set by a guest", name));
        EXPECT_TRUE(refused.receipt.egress.empty());
        // The fetch either reached the peer before the cast ended or never left.
        EXPECT_TRUE(peer.requests().empty()) << peer.requests().front();
    }

    // The same request under a header name that routes nothing goes out, so the peer does see bytes:
    // the secret travels only to the URL's own host.
    const auto sent = fetch_with("X-Forwarded-Host");
    ASSERT_TRUE(sent.result) << sent.result.error().text();
    const auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("\r\nHost: " + authority + "\r\n"), std::string::npos) << requests[0];
    EXPECT_NE(requests[0].find("\r\nAuthorization: Bearer s3cr3t\r\n"), std::string::npos) << requests[0];
    EXPECT_EQ(requests[0].find("other.example\r\nHost"), std::string::npos) << requests[0];
}

}  // namespace
}  // namespace korvana
