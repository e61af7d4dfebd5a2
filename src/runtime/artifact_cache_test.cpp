// The module cache against real files in a fresh data directory and the dev account service on a
// free loopback port, with a real guest module built from WAT by the test build.
#include <gtest/gtest.h>

#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include "dev_service.h"
#include "net/http.h"
#include "ornavel/src/runtime/sha256_hex.h"
#include "platform/fake/temp_dir.h"
#include "platform/files.h"
#include "runtime/artifact_cache.h"

namespace korvana {
namespace {

using namespace pipeline_errors;

// The service is started with this key and the source sends it as x-api-key, so downloads pass the
// key check until a case puts another value in the source.
constexpr const char* client_key = "artifact-test-key";
// Nothing listens on port 1 of loopback: a connection there is refused at once.
constexpr const char* unreachable = "http://127.0.0.1:1";

// A file that cannot be read yields an empty string, so comparing the result with non-empty bytes
// fails as an ordinary expectation instead of ending the program. An empty file and a missing one
// look the same here.
std::string read_bytes(const std::filesystem::path& path) {
    auto bytes = platform::read_file(path);
    return bytes ? *bytes : std::string{};
}

// The file is read on the first call and kept for the whole process; callers get a copy they may
// alter. A missing file is remembered as an empty string, which SetUp checks for.
std::string echo_guest() {
    static const std::string bytes = read_bytes(std::filesystem::path{ARTIFACT_GUEST_DIR} / "echo.wasm");
    return bytes;
}

// The guest with a custom section appended: still the same valid module, under another hash.
std::string echo_variant(int n) {
    // A custom section is a zero id, a size, a length-prefixed name and free bytes. For n = 7 the
    // section is 1 + 12 + 1 = 14 bytes, and the id and size bytes make the module 16 bytes longer.
    // Each different n gives different bytes and so a different hash.
    const std::string name = "korvana-test";
    const std::string payload = std::to_string(n);
    std::string section;
    section += static_cast<char>(name.size());
    section += name;
    section += payload;
    std::string out = echo_guest();
    out += '\0';  // custom section id
    out += static_cast<char>(section.size());  // fits in one LEB128 byte
    out += section;
    return out;
}

// A smaller runtime than the application's, so each test can afford its own.
WasmCache::RuntimeBuilder small_runtime() {
    // This returns a builder, not a runtime: the cache runs it during its first call of sealed, so
    // a cache that is never asked for a module costs no runtime. The second argument is the number
    // of pool slots and must be above zero.
    return [] { return ornavel::build_runtime(std::uint64_t{4} << 20, 4); };
}

// The text serves mainly as failure output. Kinds other than Other and Offline collapse into one
// fixed phrase, so a test that cares about the kind must check the variant itself.
std::string message_of(const PipelineError& error) {
    if (auto* other = std::get_if<Other>(&error)) return other->message;
    if (auto* offline = std::get_if<Offline>(&error)) return offline->message;
    return "(another kind)";
}

// With the error code overload a missing directory gives an empty range instead of an exception,
// so an empty result means either no files or no directory. The names are sorted because directory
// iteration has no fixed order.
std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// GoogleTest builds a new fixture object for each test, so the data directory, the service with
// its request log, and the cache all start fresh. Tests steer a call by changing `source` or
// `token` before it.
class ArtifactCache : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(echo_guest().empty()) << "the test guest was not built";
        // Port 0 lets the system choose a free port, so the base URL can be read only after the
        // start has succeeded.
        ASSERT_GT(service.start(0), 0);
        source.data_dir = data.path() / "data";
        source.backend_url = service.base_url();
        source.api_key = client_key;
        // The reader looks at the fixture's `token` each time it is called, so a test may set or
        // change the token after SetUp and the next download sees it.
        source.read_session_token = [this] { return token; };
        source.download_timeout = std::chrono::milliseconds{10'000};
    }

    // This spells out the expected on-disk layout independently of artifact_file, so a change of
    // layout in the cache shows up as failing tests.
    std::filesystem::path file_of(const std::string& hash) const {
        return source.data_dir / "artifacts" / (hash + ".wasm");
    }

    // Only download requests are counted. The path filter leaves out calls to control routes such
    // as /_test/artifact/, which would otherwise upset the expected counts.
    std::vector<devservice::RecordedRequest> artifact_requests() const {
        std::vector<devservice::RecordedRequest> out;
        for (auto& r : service.requests()) {
            if (r.path.starts_with("/v1/artifacts/")) out.push_back(r);
        }
        return out;
    }

    platform::TempDir data;
    devservice::DevService service{client_key, {.test_control = true}};  // one case uses the control routes
    ArtifactSource source;
    // With no value the caller is signed out, which is the state each test starts in.
    std::optional<std::string> token;
    WasmCache cache{small_runtime()};
};

// The first half proves the download path and the request it sends; the second half uses a second
// cache object to stand for a new process, since compiled modules live in the cache object and
// files live in the data directory.
TEST_F(ArtifactCache, cold_call_downloads_checks_and_keeps_the_file_then_a_new_process_reads_the_file) {
    const std::string bytes = echo_guest();
    const std::string hash = ornavel::sha256_hex(bytes);
    service.set_artifact(hash, bytes);
    token = "session-abc";

    auto artifact = cache.sealed(source, hash);
    ASSERT_TRUE(artifact.has_value()) << message_of(artifact.error());
    EXPECT_EQ((*artifact)->hash, hash);
    ASSERT_NE((*artifact)->pre, nullptr);

    auto requests = artifact_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/v1/artifacts/" + hash);
    EXPECT_EQ(requests[0].header("x-api-key"), client_key);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer session-abc");
    EXPECT_EQ(requests[0].header("x-device-id"), std::nullopt);

    // Written whole under its name, and nothing else left beside it.
    EXPECT_EQ(read_bytes(file_of(hash)), bytes);
    // A temporary file left behind by the write would appear in this listing and fail the
    // comparison.
    EXPECT_EQ(files_in(source.data_dir / "artifacts"), std::vector<std::string>{hash + ".wasm"});

    // Another process (a fresh cache) finds the file and does not ask the service.
    WasmCache restarted{small_runtime()};
    // With the service out of reach, a success can come only from the file. The unchanged request
    // count below confirms it.
    source.backend_url = unreachable;
    auto again = restarted.sealed(source, hash);
    ASSERT_TRUE(again.has_value()) << message_of(again.error());
    EXPECT_EQ((*again)->hash, hash);
    EXPECT_EQ(artifact_requests().size(), 1u);
}

TEST_F(ArtifactCache, signed_out_download_sends_no_authorization) {
    const std::string bytes = echo_guest();
    const std::string hash = ornavel::sha256_hex(bytes);
    service.set_artifact(hash, bytes);
    // An absent token and an empty one must behave alike: neither may produce an authorization
    // header, not even a bare "Bearer ".
    for (std::optional<std::string> none : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        token = none;
        // Both the file and the in-memory module would hide a second download, so each round
        // removes the directory and uses a new cache. That is why exactly two requests are
        // expected below.
        std::filesystem::remove_all(source.data_dir);
        WasmCache fresh{small_runtime()};
        ASSERT_TRUE(fresh.sealed(source, hash).has_value());
    }
    auto requests = artifact_requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) EXPECT_EQ(r.header("authorization"), std::nullopt);
}

TEST_F(ArtifactCache, compiled_module_is_reused_without_file_or_service) {
    const std::string bytes = echo_guest();
    const std::string hash = ornavel::sha256_hex(bytes);
    service.set_artifact(hash, bytes);
    auto first = cache.sealed(source, hash);
    ASSERT_TRUE(first.has_value());

    // Removing the file and cutting off the service leaves the cache's memory as the only source
    // for the second call.
    std::filesystem::remove(file_of(hash));
    source.backend_url = unreachable;
    auto second = cache.sealed(source, hash);
    ASSERT_TRUE(second.has_value()) << message_of(second.error());
    // Equal pointers show that the same compiled object was handed out, not an equal one compiled
    // again.
    EXPECT_EQ(second->get(), first->get());
    EXPECT_EQ(artifact_requests().size(), 1u);
    // A hit in memory does not write the file back, so its absence here is expected.
    EXPECT_FALSE(std::filesystem::exists(file_of(hash)));
}

TEST_F(ArtifactCache, altered_file_is_deleted_and_downloaded_again) {
    const std::string bytes = echo_guest();
    const std::string hash = ornavel::sha256_hex(bytes);
    // Nothing has been downloaded yet, so the artifacts directory must be made by hand before a
    // file can be planted in it.
    ASSERT_TRUE(platform::create_private_directories(source.data_dir / "artifacts").has_value());

    // Service unreachable: the altered file is never compiled, it is removed, and the call is offline.
    std::string altered = bytes;
    // Flipping the lowest bit of the last byte keeps the length the same, so only the hash can
    // reveal the change.
    altered.back() = static_cast<char>(altered.back() ^ 1);
    ASSERT_TRUE(platform::write_file_atomic(file_of(hash), altered).has_value());
    source.backend_url = unreachable;
    auto offline = cache.sealed(source, hash);
    ASSERT_FALSE(offline.has_value());
    ASSERT_TRUE(std::holds_alternative<Offline>(offline.error())) << message_of(offline.error());
    EXPECT_FALSE(std::get<Offline>(offline.error()).message.empty());
    EXPECT_FALSE(std::filesystem::exists(file_of(hash)));

    // Service reachable: the good bytes replace the altered ones.
    ASSERT_TRUE(platform::write_file_atomic(file_of(hash), altered).has_value());
    source.backend_url = service.base_url();
    service.set_artifact(hash, bytes);
    // The failed call above left no module in this cache, so the same object goes to the planted
    // file again, rejects it and this time can download.
    auto artifact = cache.sealed(source, hash);
    ASSERT_TRUE(artifact.has_value()) << message_of(artifact.error());
    EXPECT_EQ(read_bytes(file_of(hash)), bytes);
    // The earlier attempt went to the unreachable address and never arrived at this service, so
    // only the second download is counted.
    EXPECT_EQ(artifact_requests().size(), 1u);
}

TEST_F(ArtifactCache, download_that_does_not_hash_to_its_name_is_refused_and_not_kept) {
    const std::string bytes = echo_guest();
    const std::string hash = ornavel::sha256_hex(bytes);
    const std::string other = echo_variant(1);
    std::string upper = hash;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::string name;
        std::string served;
    };
    // Another valid module under this name; the right bytes under the upper-case spelling of their
    // digest, which never equals the lower-case digest.
    for (const Case& c : {Case{hash, other}, Case{upper, bytes}}) {
        SCOPED_TRACE(c.name);
        service.set_artifact(c.name, c.served);
        // Both names are plain hexadecimal and pass the name test, so the refusal comes from
        // comparing the digest of the received bytes with the requested name.
        auto result = cache.sealed(source, c.name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), PipelineError{Other{"artifact does not match its content address"}});
        // The listing is checked as a whole, not just the final name, so a rejected download left
        // under a temporary name would fail too.
        EXPECT_TRUE(files_in(source.data_dir / "artifacts").empty());
    }
}

TEST_F(ArtifactCache, service_refusals_and_unreachable_service_map_to_their_kinds) {
    const std::string bytes = echo_guest();
    const std::string hash = ornavel::sha256_hex(bytes);
    struct Case {
        const char* what;
        // The step runs after the service has been reset and the client key restored, so a case
        // describes only how it differs from a healthy, empty service.
        std::function<void()> arrange;
        PipelineError expected;
    };
    const std::vector<Case> cases = {
        {"unknown artifact", [] {}, Other{"artifact fetch failed (404)", 404}},
        {"server fault", [&] { service.set_artifact(hash, bytes, 503); }, Other{"artifact fetch failed (503)", 503}},
        {"wrong client key", [&] { service.set_artifact(hash, bytes); source.api_key = "wrong"; },
         Other{"artifact fetch failed (401)", 401}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The reset clears the artifacts and the recorded requests of the previous case. Without
        // it the count of one below would grow from case to case.
        service.reset();
        source.api_key = client_key;
        c.arrange();
        auto result = cache.sealed(source, hash);
        ASSERT_FALSE(result.has_value());
        // The comparison covers the status number as well as the message, so a 404 reported with
        // the right text but no status would fail.
        EXPECT_EQ(result.error(), c.expected) << message_of(result.error());
        EXPECT_FALSE(std::filesystem::exists(file_of(hash)));
        // A refusal is final for the call: one request is made and no retry follows.
        EXPECT_EQ(artifact_requests().size(), 1u);
    }

    source.backend_url = unreachable;
    auto result = cache.sealed(source, hash);
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<Offline>(result.error()));
    EXPECT_FALSE(std::get<Offline>(result.error()).message.empty());
}

// The service answered, too much: no lost connection, and no Try again for a module that would be too
// large again.
TEST_F(ArtifactCache, a_download_past_the_size_cap_stops_as_an_error_and_keeps_nothing) {
    // A service that would send 96 MiB: the download gives up once 64 MiB are passed.
    testing::EndlessPeer peer("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(1 << 20, 'a'),
                              std::uint64_t{96} << 20);
    ASSERT_TRUE(peer.ok());
    // The response header gives no Content-Length, so the excess can be noticed only by counting
    // bytes as they arrive.
    source.backend_url = peer.base_url();
    // The served bytes would not match this hash either. Expecting the size message shows that the
    // cap ends the download before any digest comparison.
    const std::string hash = ornavel::sha256_hex(echo_guest());
    auto result = cache.sealed(source, hash);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              PipelineError{Other{"the service sent a module larger than 64 MiB; nothing of it was kept or run"}})
        << message_of(result.error());
    EXPECT_FALSE(std::filesystem::exists(file_of(hash)));
}

TEST_F(ArtifactCache, artifacts_registered_over_the_control_api_are_served) {
    // The helper returns the HTTP status, or -1 when the transfer itself failed, a value that no
    // expected status equals.
    auto post = [&](const std::string& target, const std::string& body) {
        net::Request request;
        request.method = "POST";
        request.url = service.base_url() + target;
        request.body = body;
        request.headers.push_back({"content-type", "application/octet-stream"});
        auto response = net::fetch(request, 1 << 16);
        return response ? response->status : -1;
    };
    const std::string bytes = echo_variant(7);
    const std::string hash = ornavel::sha256_hex(bytes);

    // The 200 is the answer to the registration; the 500 in the query is what later downloads of
    // this artifact receive.
    EXPECT_EQ(post("/_test/artifact/" + hash + "?status=500", bytes), 200);
    auto refused = cache.sealed(source, hash);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), (PipelineError{Other{"artifact fetch failed (500)", 500}}));

    // A status that is not a number is refused with 400. The next registration has no status and
    // replaces the failing answer with a normal one, so the same cache then succeeds.
    EXPECT_EQ(post("/_test/artifact/" + hash + "?status=nope", bytes), 400);
    EXPECT_EQ(post("/_test/artifact/" + hash, bytes), 200);
    auto artifact = cache.sealed(source, hash);
    ASSERT_TRUE(artifact.has_value()) << message_of(artifact.error());
    EXPECT_EQ(read_bytes(file_of(hash)), bytes);
}

TEST_F(ArtifactCache, service_that_never_answers_is_offline_after_the_time_out) {
    // A socket that listens but never accepts: the connection completes in the backlog, the request
    // goes out, and no answer ever comes.
    const auto listener = testing::listen_on();
    ASSERT_TRUE(listener.ok);
    const int fd = listener.fd;
    source.backend_url = "http://127.0.0.1:" + std::to_string(listener.port);
    // The fixture's 10 seconds would make the test slow; 300 ms is enough because the peer never
    // replies.
    source.download_timeout = std::chrono::milliseconds{300};

    const std::string hash = ornavel::sha256_hex(echo_guest());
    // The listener stays open for the whole call, so the failure is a time-out and not a refused
    // connection. It is closed right afterwards, ahead of the assertions, because a failing ASSERT
    // returns from the test early.
    auto result = cache.sealed(source, hash);
    ::close(fd);
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(std::holds_alternative<Offline>(result.error())) << message_of(result.error());
    EXPECT_FALSE(std::get<Offline>(result.error()).message.empty());
    EXPECT_FALSE(std::filesystem::exists(file_of(hash)));
}

TEST_F(ArtifactCache, names_that_are_not_hexadecimal_never_reach_a_file_or_the_service) {
    // A file an escaping name would reach, to show it is left alone.
    ASSERT_TRUE(platform::create_private_directories(source.data_dir).has_value());
    // Joined to the artifacts directory, "../settings" plus ".wasm" would resolve to this very
    // file.
    ASSERT_TRUE(platform::write_file_atomic(source.data_dir / "settings.wasm", "keep").has_value());
    EXPECT_EQ(cache.runtime(), nullptr);
    // The names cover an empty string, a single wrong letter among good ones, path separators and
    // dots, a space, a 0x prefix and a trailing newline.
    for (const char* name : {"", "abcg", "xyz", "../settings", "..", "ab/cd", "ab cd", "0x12", "abc\n"}) {
        SCOPED_TRACE(name);
        auto result = cache.sealed(source, name);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), PipelineError{Other{"step has no artifact hash"}});
    }
    // The first call made the runtime even though it failed the name test.
    EXPECT_NE(cache.runtime(), nullptr);
    EXPECT_TRUE(artifact_requests().empty());
    EXPECT_EQ(read_bytes(source.data_dir / "settings.wasm"), "keep");
    EXPECT_FALSE(artifact_file(source.data_dir, "../settings").has_value());
    // Upper and lower case digits are both accepted and the length is not checked: a
    // five-character name still yields a path.
    EXPECT_EQ(artifact_file(source.data_dir, "AbC09"), source.data_dir / "artifacts" / "AbC09.wasm");
}

TEST_F(ArtifactCache, module_the_sandbox_refuses_is_rejected_with_its_reason) {
    // The text is served under its own correct hash, so it passes the digest check and the refusal
    // has to come from compiling it.
    const std::string junk = "not a module at all";
    const std::string hash = ornavel::sha256_hex(junk);
    service.set_artifact(hash, junk);
    auto result = cache.sealed(source, hash);
    ASSERT_FALSE(result.has_value());
    const std::string message = message_of(result.error());
    ASSERT_TRUE(std::holds_alternative<Other>(result.error()));
    EXPECT_TRUE(message.starts_with("artifact rejected: ")) << message;
    // The prefix alone is not enough: some reason must follow it.
    EXPECT_GT(message.size(), std::string_view{"artifact rejected: "}.size());
}

TEST_F(ArtifactCache, runtime_that_cannot_be_built_fails_every_call_until_one_can) {
    std::atomic<int> builds{0};
    std::atomic<bool> allow{false};
    WasmCache flaky{[&]() -> std::expected<std::shared_ptr<ornavel::Runtime>, ornavel::OrnavelError> {
        ++builds;
        // Zero pool slots makes build_runtime fail with a real configuration error, whose text is
        // rebuilt below for the comparison.
        if (!allow) return ornavel::build_runtime(std::uint64_t{4} << 20, 0);
        return ornavel::build_runtime(std::uint64_t{4} << 20, 4);
    }};
    const std::string bytes = echo_guest();
    const std::string hash = ornavel::sha256_hex(bytes);
    service.set_artifact(hash, bytes);

    const std::string reason = ornavel::OrnavelError{ornavel::err::InvalidRuntimeConfig{"pool_slots must be > 0"}}.text();
    // Two calls are made to show that a failed build is not remembered: each call tries the
    // builder again.
    for (int i = 0; i < 2; ++i) {
        auto result = flaky.sealed(source, hash);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), PipelineError{Other{"wasm runtime unavailable: " + reason}});
    }
    EXPECT_EQ(flaky.runtime(), nullptr);
    // The artifact was available all along, so the empty request log shows that the runtime is
    // obtained before any download starts.
    EXPECT_TRUE(artifact_requests().empty());

    allow = true;
    ASSERT_TRUE(flaky.sealed(source, hash).has_value());
    ASSERT_TRUE(flaky.sealed(source, hash).has_value());
    // Two failed builds and one successful one make three; the last call reused the runtime.
    EXPECT_EQ(builds.load(), 3);  // built once it could be, never again
}

TEST_F(ArtifactCache, concurrent_first_calls_share_one_runtime_and_all_get_their_modules) {
    constexpr int threads = 8;
    std::vector<std::string> modules;
    for (int i = 0; i < 3; ++i) modules.push_back(echo_variant(i));
    for (const auto& m : modules) service.set_artifact(ornavel::sha256_hex(m), m);

    // The threads spin on this flag so that they reach the cache at nearly the same time, instead
    // of one finishing before the next is created.
    std::atomic<bool> go{false};
    // The vector has its full size before the threads start and each thread writes only its own
    // element, so no lock is needed. The results are read after the joins.
    std::vector<std::string> got(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            // With 8 threads and 3 modules, modules 0 and 1 are each wanted by three threads and
            // module 2 by two, so calls for the same and for different hashes overlap.
            const std::string hash = ornavel::sha256_hex(modules[t % modules.size()]);
            auto result = cache.sealed(source, hash);
            got[t] = result ? (*result)->hash : "failed: " + message_of(result.error());
        });
    }
    go = true;
    for (auto& th : pool) th.join();

    for (int t = 0; t < threads; ++t) EXPECT_EQ(got[t], ornavel::sha256_hex(modules[t % modules.size()]));
    auto runtime = cache.runtime();
    ASSERT_NE(runtime, nullptr);
    // Each module is on disk whole, however the downloads interleaved.
    for (const auto& m : modules) EXPECT_EQ(read_bytes(file_of(ornavel::sha256_hex(m))), m);
    EXPECT_EQ(files_in(source.data_dir / "artifacts").size(), modules.size());
    // From now on every call is served from memory.
    const auto before = artifact_requests().size();
    for (const auto& m : modules) ASSERT_TRUE(cache.sealed(source, ornavel::sha256_hex(m)).has_value());
    EXPECT_EQ(artifact_requests().size(), before);
    EXPECT_EQ(cache.runtime(), runtime);
}

// The runtime's path: the data directory, address, client key and token reader of its context, and
// the process's one cache.
TEST(ArtifactCacheApp, sealed_for_takes_its_source_from_the_runtime_context) {
    platform::TempDir root;
    devservice::DevService service{client_key};
    ASSERT_GT(service.start(0), 0);

    RuntimeContext runtime;
    runtime.backend_url = service.base_url();
    runtime.api_key = client_key;
    runtime.data_dir = root.path() / "data";
    runtime.read_session_token = [] { return std::optional<std::string>{"app-token"}; };

    // No other test here uses variant 42, so the process-wide cache cannot already hold this
    // module and the first call has to download it.
    const std::string bytes = echo_variant(42);
    const std::string hash = ornavel::sha256_hex(bytes);
    service.set_artifact(hash, bytes);

    auto artifact = sealed_for(runtime, hash);
    ASSERT_TRUE(artifact.has_value()) << message_of(artifact.error());
    EXPECT_EQ((*artifact)->hash, hash);
    EXPECT_EQ(read_bytes(root.path() / "data" / "artifacts" / (hash + ".wasm")), bytes);
    EXPECT_NE(wasm_cache().runtime(), nullptr);

    auto requests = service.requests();
    // The log is read unfiltered: the whole call makes exactly one request to the service.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer app-token");
    EXPECT_EQ(requests[0].header("x-api-key"), client_key);

    // Served from the process's map from now on.
    service.stop();
    auto again = sealed_for(runtime, hash);
    ASSERT_TRUE(again.has_value());
    // The file is still on disk, so success alone would not prove a hit in memory; the equal
    // pointer does.
    EXPECT_EQ(again->get(), artifact->get());
}

}  // namespace
}  // namespace korvana
