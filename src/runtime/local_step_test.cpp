// The local step against the real sandbox, the artifact cache fed by the dev account service on
// loopback, and client secrets in a fake credential store; a whole run through the pipeline at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <cstdio>
#include <mutex>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/client_secrets.h"
#include "dev_service.h"
#include "ornavel/src/runtime/sha256_hex.h"
#include "platform/fake/fake_credential_store.h"
#include "platform/fake/temp_dir.h"
#include "platform/tasks.h"
#include "runtime/local_step.h"
#include "runtime/local_step_test_support.h"
#include "runtime/pipeline.h"
#include "runtime/pipeline_test_support.h"
#include "runtime/runtime_context.h"
#include "tests/support/loopback.h"
#include "tests/support/private_network.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using namespace pipeline_errors;
using testing_support::ForwarderScript;

// Shared by the dev service and the runtime, so module downloads are accepted; one test also
// stores it as a client secret.
constexpr const char* client_key = "local-step-key";

// Sets or clears one environment variable for a test's lifetime.
class EnvVar {
public:
    // The old value is copied into a string because the pointer from getenv may not survive the
    // setenv below. The name is kept as a bare pointer, so it has to outlive the object; the
    // callers pass constants and literals.
    EnvVar(const char* name, std::optional<std::string> value) : m_name{name} {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // A variable that was unset before is removed again and not left empty, as the two can mean
    // different things to the code under test.
    ~EnvVar() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Enough to run any of the test guests.
json budget(json extra = json::object()) {
    // That is 20 million fuel, 16 MiB of memory and 5 seconds. Fetches and delegations are not
    // named here and therefore read as 0, so a test that needs them passes them in extra. A key in
    // extra replaces the one here.
    json caps = {{"fuel", 20'000'000}, {"memory_bytes", 16'777'216}, {"compute_ms", 5000}};
    for (auto& [k, v] : extra.items()) caps[k] = v;
    return caps;
}

std::string message_of(const PipelineError& error) { return pipeline_error_json(error).dump(); }

// Runs local steps against a dev service and a fake credential store. Tests serve a guest, which
// gives them its hash, and pass a Step with that hash to run. What the steps write to lines,
// total_glint, casts, logs and tokens accumulates over the runs of one test, so the expectations
// count from the start of the test.
class LocalStep : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, so the base URL is known only after the start.
        ASSERT_GT(service.start(0), 0);
        runtime.backend_url = service.base_url();
        runtime.api_key = client_key;
        runtime.data_dir = root.path() / "data";
        runtime.secrets = secrets();
    }
    void TearDown() override { service.stop(); }

    // Stores the module under the SHA-256 of its own bytes, the name by which a step asks for it.
    std::string serve(const std::string& guest) {
        const std::string bytes = testing_support::guest_file(guest);
        const std::string hash = ornavel::sha256_hex(testing_support::as_bytes(bytes));
        service.set_artifact(hash, bytes);
        return hash;
    }

    ClientSecrets client_secrets() { return ClientSecrets{credentials, "app.korvana.local-step-test"}; }
    // The lambdas hold copies of the wrapper and ask the credential store at the moment of the
    // call, so secrets that a test saves after SetUp are found too.
    StepSecretStore secrets() {
        const ClientSecrets store = client_secrets();
        return {[store](std::string_view h, std::string_view n) { return store.has_client_secret(h, n); },
                [store](std::string_view h) { return store.client_secrets_for_host(h); }};
    }
    void store_secrets(std::vector<StoredSecret> list) {
        EXPECT_TRUE(client_secrets().save_client_secrets(list).has_value());
    }

    // The call is bound to these parameters and to the fixture's accumulators. Leaving out run_id
    // stands for a step that must not stream; giving one also installs the token sink. The default
    // input and current text are both "sel", so a test about which of them is passed on has to set
    // them apart.
    std::expected<std::string, PipelineError> run(const Step& step, bool first = true, std::string input = "sel",
                                                  json run_config = json::object(), std::string current = "sel",
                                                  std::optional<std::string> run_id = std::nullopt) {
        LocalStepCall call{step,  run_id,      first,         input, run_config, current, lines, total_glint,
                           casts, [this](std::string_view m) { logs.emplace_back(m); },
                           {},    cancelled};
        if (run_id) call.emit_token = [this](std::string_view t) { tokens.emplace_back(t); };
        return run_local_step(runtime, call);
    }

    platform::TempDir root;
    platform::FakeCredentialStore credentials;
    devservice::DevService service{client_key};
    RuntimeContext runtime;
    json lines = json::array();
    std::uint64_t total_glint = 0;
    std::vector<ornavel::CastReceipt> casts;
    std::vector<std::string> logs;
    std::vector<std::string> tokens;
    std::function<bool()> cancelled;  // the step's cancel question; none unless a test sets it
};

// The guest echoes its input record, so the output is the record exactly as encoded.
TEST_F(LocalStep, the_first_step_gets_selection_and_merged_config_later_steps_the_text_so_far) {
    // Key "a" is in both configurations to show which wins, "n" is a number and "z" an object to
    // show how values other than strings are turned into text.
    const std::string hash = serve("echo");
    Step step{hash, "client", budget(), json{{"a", "x"}, {"n", 2}}};
    const json run_config = {{"a", "y"}, {"z", json{{"k", true}, {"b", nullptr}}}};

    // The current text "ignored" must not turn up in the output, as a first step has no previous
    // text.
    auto out = run(step, true, "h\xC3\xA9", run_config, "ignored");
    ASSERT_TRUE(out) << message_of(out.error());
    // Read in order: length 3 and the three bytes of the input, length 0 for the previous text, 3
    // pairs, then the pairs sorted by key. 0x13 is 19, the length of {"b":null,"k":true}. The
    // literals are split after each hex escape, since "\x01a" would be read as one escape.
    const std::string expected_first = std::string("\x03h\xC3\xA9") + '\0' + "\x03" + "\x01" "a" "\x01" "y" +
                                       "\x01" "n" "\x01" "2" + "\x01" "z" "\x13" R"({"b":null,"k":true})";
    EXPECT_EQ(*out, expected_first);

    auto later = run(step, false, "h\xC3\xA9", run_config, "so far");
    ASSERT_TRUE(later) << message_of(later.error());
    // One byte for the empty input, one for the length 6, six letters and one for zero pairs make
    // 9. The length is given explicitly because construction from a plain literal would stop at
    // the leading zero byte.
    EXPECT_EQ(*later, std::string("\0\x06so far\0", 9));

    // Each cast is metered and logged.
    EXPECT_EQ(casts.size(), 2u);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_TRUE(logs[0].starts_with("pipeline: wasm " + hash.substr(0, 12) + " spent ")) << logs[0];
    EXPECT_TRUE(logs[0].ends_with(" fuel)")) << logs[0];
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["kind"], "compute");
    EXPECT_GT(total_glint, 0u);
    // Both runs add to the same total, which is why it equals the sum of the two receipts.
    EXPECT_EQ(total_glint, casts[0].glint_spent + casts[1].glint_spent);
}

// Sets the switch to several values and checks that the step ends before the module is looked for,
// then checks that an empty value leaves steps on.
TEST_F(LocalStep, the_switch_turns_every_step_off_before_anything_else_and_empty_means_unset) {
    const std::string hash = serve("echo");
    // Even "0", "no" and a byte that is not valid UTF-8 switch steps off, as only emptiness is
    // tested and the content is not interpreted.
    for (const char* value : {"1", "0", "no", "\xFF"}) {
        EnvVar off{disable_wasm_variable, value};
        // With no artifact named, a switch tested later would let a different error through.
        auto out = run(Step{std::nullopt, "client", budget(), {}});  // not even an artifact
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error(), PipelineError{Other{"wasm steps are disabled on this device"}}) << value;
    }
    // No request at all shows that the switch is tested before the module cache turns to the
    // service.
    EXPECT_TRUE(service.requests().empty());

    EnvVar empty{disable_wasm_variable, ""};
    auto out = run(Step{hash, "client", budget(), {}});
    EXPECT_TRUE(out) << message_of(out.error());
    // The same step without an artifact still fails with the switch unset, but for another reason,
    // so the message above really came from the switch.
    auto no_artifact = run(Step{std::nullopt, "client", budget(), {}});
    ASSERT_FALSE(no_artifact);
    EXPECT_NE(no_artifact.error(), PipelineError{Other{"wasm steps are disabled on this device"}});
}

// Feeds grant_from_capabilities a table of good and bad values, then checks the lists and the
// declared secrets. No sandbox or service is involved.
TEST(LocalStepGrant, capabilities_read_only_non_negative_integers_and_absent_is_zero) {
    struct Row {
        json caps;
        std::uint64_t fuel, memory;
        std::uint32_t fetches, delegations;
        long long compute_ms;
    };
    // The fourth row holds 2^64-1, the largest value accepted, and 2^64, which the parser can hold
    // only as a floating-point number and which is therefore absent. The fifth holds 2^32, which
    // is clamped to 2^32-1 for a 32-bit count.
    const std::vector<Row> rows = {
        {json(nullptr), 0, 0, 0, 0, 0},
        {json::array({1, 2}), 0, 0, 0, 0, 0},
        {json::parse(R"({"fuel":5.0,"memory_bytes":-5,"max_fetches":"3","compute_ms":1.5})"), 0, 0, 0, 0, 0},
        {json::parse(R"({"fuel":18446744073709551615,"memory_bytes":18446744073709551616})"),
         18'446'744'073'709'551'615ULL, 0, 0, 0, 0},
        {json::parse(R"({"max_fetches":4294967296,"max_delegations":7,"compute_ms":2500})"), 0, 0,
         4'294'967'295u, 7, 2500},
        {json{{"fuel", 42}, {"memory_bytes", 65536}, {"compute_ms", 999}}, 42, 65536, 0, 0, 999},
    };
    for (const auto& row : rows) {
        const ornavel::Grant g = grant_from_capabilities(row.caps);
        EXPECT_EQ(g.max_fuel, row.fuel) << row.caps.dump();
        EXPECT_EQ(g.max_memory_bytes, row.memory) << row.caps.dump();
        EXPECT_EQ(g.max_fetches, row.fetches) << row.caps.dump();
        EXPECT_EQ(g.max_delegations, row.delegations) << row.caps.dump();
        // The comparison converts between units, so 2500 ms matches the nanosecond figure computed
        // from it.
        EXPECT_EQ(g.max_compute_time, std::chrono::milliseconds{row.compute_ms}) << row.caps.dump();
        // What the capabilities do not name keeps the defaults.
        EXPECT_EQ(g.max_effect_time, std::chrono::seconds{120});
        EXPECT_EQ(g.glint, 100'000'000u);
        EXPECT_EQ(g.max_payload_bytes, 2'097'152u);
        EXPECT_EQ(g.max_invocations, 0u);
        EXPECT_FALSE(g.seed);
    }
    const ornavel::Grant lists = grant_from_capabilities(
        json::parse(R"({"allowed_hosts":["B.example",3," x ","B.example"],"agents":"claude","max_llm_calls":2})"));
    // The number 3 is dropped, while spaces, letter case and the duplicate are kept as written.
    EXPECT_EQ(lists.allowed_hosts, (std::vector<std::string>{"B.example", " x ", "B.example"}));
    // A single string is not an array, so it names no agent.
    EXPECT_TRUE(lists.agents.empty());
    EXPECT_EQ(lists.max_llm_calls, 2u);

    const auto declared = declared_secrets(json::parse(
        R"({"secrets":[{"host":"a.example","name":"k","owner":"me"},{"name":"n"},5,{"host":"b","name":7},{"name":"t","host":"b"}]})"));
    // Two of five elements survive: one lacks a host, one is a bare number and one has a numeric
    // name. The order of the keys inside an element does not matter, as the last one shows.
    EXPECT_EQ(declared, (std::vector<DeclaredSecret>{{"a.example", "k", "me"}, {"b", "t", std::nullopt}}));
}

// Grants with a zero limit are parsed without complaint and refused by bind_grant, which comes
// after the module was obtained and before a cast exists.
TEST_F(LocalStep, grants_that_fail_their_checks_fail_at_binding_without_metering) {
    const std::string hash = serve("echo");
    struct Row {
        json caps;
        std::string message;
    };
    // In each row one limit ends up 0: the fuel of 5.0 and of -5 is read as absent, the third row
    // has no compute_ms and the fourth no memory_bytes. The other limits are valid, so the message
    // can be about that one alone.
    const std::vector<Row> rows = {
        {json{{"fuel", 5.0}, {"memory_bytes", 1 << 20}, {"compute_ms", 100}}, "invalid grant: max_fuel must be > 0"},
        {json{{"fuel", -5}, {"memory_bytes", 1 << 20}, {"compute_ms", 100}}, "invalid grant: max_fuel must be > 0"},
        {json{{"fuel", 100}, {"memory_bytes", 1 << 20}}, "invalid grant: max_compute_time must be > 0"},
        {json{{"fuel", 100}, {"compute_ms", 100}}, "invalid grant: max_memory_bytes must be > 0"},
    };
    for (const auto& row : rows) {
        auto out = run(Step{hash, "client", row.caps, {}});
        ASSERT_FALSE(out) << row.caps.dump();
        EXPECT_EQ(out.error(), PipelineError{Other{row.message}}) << message_of(out.error());
    }
    // Checked once after all the rows: none of the refused grants left a line, glint, a receipt or
    // a log entry.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(total_glint, 0u);
    EXPECT_TRUE(casts.empty());
    EXPECT_TRUE(logs.empty());
}

// Fixes the order of two failures in one grant, then shows the second failure by itself.
TEST_F(LocalStep, a_secret_not_stored_fails_before_pinning_and_a_host_that_cannot_resolve_is_offline) {
    const std::string hash = serve("echo");
    // Stores the first of the two declared secrets, so the one named "other" is missing although
    // the host is known.
    store_secrets({{"api.example", "key", "v1"}});
    // The unresolvable host would fail pinning; the missing secret is found first.
    const json caps = budget({{"allowed_hosts", {"nowhere.invalid"}},
                              {"secrets", json::parse(R"([{"host":"api.example","name":"key"},
                                                           {"host":"api.example","name":"other"}])")}});
    auto out = run(Step{hash, "client", caps, {}});
    ASSERT_FALSE(out);
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(out.error(), PipelineError{(SecretMissing{"api.example", "other"})});
    EXPECT_TRUE(casts.empty());
    EXPECT_TRUE(logs.empty());

    // The .invalid domain is reserved for names that do not resolve, so the outcome does not
    // depend on the machine's network. Without declared secrets the step now gets as far as
    // pinning, and a failure that is not a refusal becomes Offline.
    auto offline = run(Step{hash, "client", budget({{"allowed_hosts", {"nowhere.invalid"}}}), {}});
    ASSERT_FALSE(offline);
    const auto* o = std::get_if<Offline>(&offline.error());
    ASSERT_NE(o, nullptr) << message_of(offline.error());
    EXPECT_TRUE(o->message.starts_with("resolve nowhere.invalid: ")) << o->message;
    EXPECT_TRUE(casts.empty());
}

// A guest that uses up its fuel gives an error, yet its receipt must still reach the lines, the
// total, the receipts and the log.
TEST_F(LocalStep, a_failed_cast_is_still_metered_logged_and_kept) {
    const std::string hash = serve("spin");
    // The fuel is set low so that it runs out well before the 5 seconds of compute time, which
    // makes the error predictable.
    auto out = run(Step{hash, "client", json{{"fuel", 200'000}, {"memory_bytes", 1 << 20}, {"compute_ms", 5000}}, {}});
    ASSERT_FALSE(out);
    const auto* other = std::get_if<Other>(&out.error());
    ASSERT_NE(other, nullptr) << message_of(out.error());
    EXPECT_TRUE(other->message.starts_with("fuel exhausted")) << other->message;
    ASSERT_EQ(casts.size(), 1u);
    EXPECT_GT(casts[0].fuel_used, 0u);
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(total_glint, casts[0].glint_spent);
    ASSERT_EQ(logs.size(), 1u);
    // The full text is rebuilt from the receipt, so the logged figures must be the ones that were
    // kept.
    EXPECT_EQ(logs[0], fmt::format("pipeline: wasm {} spent {} glint ({} fuel)", hash.substr(0, 12),
                                   casts[0].glint_spent, casts[0].fuel_used));
}

// The guest fetches with a placeholder for a stored secret; the service only answers with the right key.
TEST_F(LocalStep, stored_secrets_reach_the_fetch_and_host_errors_map_to_their_kinds) {
    // Set straight on the runtime; run_local_step builds its pin policy from this field for each
    // step.
    runtime.allow_loopback_fetch = true;  // the service listens on loopback
    const std::string hash = serve("step_forwarder");
    // The guest fetches this text itself, so a readable name does here in place of a hash.
    service.set_artifact("note", "secret-gated text");
    const std::string host_entry = "127.0.0.1:" + std::to_string(service.port());
    // The secrets are stored by host without a port, while the allowed host carries one. The
    // second secret is stored but not declared by the step.
    store_secrets({{"127.0.0.1", "key", client_key}, {"127.0.0.1", "unused", "zzz"}});
    const json caps = budget({{"allowed_hosts", {host_entry}},
                              {"max_fetches", 1},
                              {"secrets", json::parse(R"([{"host":"127.0.0.1","name":"key"}])")}});
    // The script is the step's input text: the guest reads from it which effects to perform, so
    // one guest serves several tests.
    ForwarderScript script;
    script.fetch({"GET", service.base_url() + "/v1/artifacts/note", {{"x-api-key", "{{secret.key}}"}}, {}, std::nullopt});
    auto out = run(Step{hash, "client", caps, {}}, true, script.text());
    ASSERT_TRUE(out) << message_of(out.error());
    // The guest emits the response record as it received it: status 200 first, the body last.
    EXPECT_TRUE(out->starts_with("\xC8\x01")) << *out;
    // 0x11 is 17, the length of "secret-gated text"; one zero byte follows it.
    EXPECT_TRUE(out->ends_with(std::string("\x11" "secret-gated text") + '\0')) << *out;

    // Port 1 is expected to have no listener. Pinning passes, as loopback is allowed here, so this
    // error comes out of the cast itself and is classified as Offline afterwards.
    ForwarderScript refused;
    refused.fetch({"GET", "http://127.0.0.1:1/", {}, {}, std::nullopt});
    auto offline = run(Step{hash, "client", budget({{"allowed_hosts", {"127.0.0.1:1"}}, {"max_fetches", 1}}), {}},
                       true, refused.text());
    ASSERT_FALSE(offline);
    EXPECT_NE(std::get_if<Offline>(&offline.error()), nullptr) << message_of(offline.error());

    ForwarderScript delegation;
    delegation.delegate({"claude", "hi", std::nullopt});
    // Points PATH at a directory this test does not create, so the agent is not found even on a
    // machine that has it installed. The old PATH returns when the test ends.
    EnvVar path{"PATH", (root.path() / "empty").string()};
    auto missing = run(Step{hash, "client", budget({{"agents", {"claude"}}, {"max_delegations", 1}}), {}}, true,
                       delegation.text());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), PipelineError{(AgentUnavailable{"claude", true})}) << message_of(missing.error());
}

// A step's grant that leads to this machine is refused at pinning, whatever name it uses, before
// anything is cast; the development switch opens loopback and nothing else.
TEST_F(LocalStep, a_grant_naming_a_loopback_service_fails_closed_unless_the_switch_allows_loopback) {
    // The same service delivers the module and the note: the module cache may reach it on
    // loopback, while the guest may not.
    const std::string hash = serve("step_forwarder");
    service.set_artifact("note", "a service on this machine");
    const std::string port = std::to_string(service.port());
    // The step's grant names the host, and its module fetches the note there.
    auto run_on = [&](const std::string& host) {
        // The URL and the grant are built from the same host text, so the guest asks for exactly
        // what its grant names.
        ForwarderScript script;
        script.fetch({"GET", "http://" + host + ":" + port + "/v1/artifacts/note", {{"x-api-key", client_key}}, {},
                      std::nullopt});
        return run(Step{hash, "client", budget({{"allowed_hosts", {host + ":" + port}}, {"max_fetches", 1}}), {}},
                   true, script.text());
    };
    // Looks at the request path and not at the number of requests, because the module's own
    // download is recorded by this service too.
    auto reached_note = [&] {
        const auto requests = service.requests();
        return std::any_of(requests.begin(), requests.end(),
                           [](const auto& r) { return r.path.ends_with("/note"); });
    };

    // One host is a literal address and the other a name that has to be resolved first; both must
    // end in the same refusal. The message begins with the host as the grant spells it.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        auto out = run_on(host);
        ASSERT_FALSE(out) << host << " was reached";
        // The refusal has to be Other and not Offline, since trying again could not change it.
        const auto* other = std::get_if<Other>(&out.error());
        ASSERT_NE(other, nullptr) << message_of(out.error());
        EXPECT_TRUE(other->message.starts_with("pin " + host + ": ")) << other->message;
        EXPECT_NE(other->message.find(" is a loopback address, which a client step may not reach"), std::string::npos)
            << other->message;
    }
    // The guest never started: there is no receipt and the note was not asked for.
    EXPECT_FALSE(reached_note());
    EXPECT_TRUE(casts.empty());

    // From here on the very grant that was refused above succeeds, so the refusal depended on the
    // switch alone.
    runtime.allow_loopback_fetch = true;
    auto out = run_on("localhost");
    ASSERT_TRUE(out) << message_of(out.error());
    // The status is written seven bits at a time, lowest first: 0xC8 carries 72 and the mark that
    // more follows, 0x01 adds 128, which makes 200.
    EXPECT_TRUE(out->starts_with("\xC8\x01")) << *out;  // status 200
    EXPECT_NE(out->find("a service on this machine"), std::string::npos) << *out;
    EXPECT_TRUE(reached_note());

    // The switch is loopback only: the user's network stays out of reach.
    auto lan = run(Step{hash, "client", budget({{"allowed_hosts", {"192.168.0.1"}}, {"max_fetches", 1}}), {}});
    // The input of this run is no script, which does not matter, as the step ends at pinning
    // before the guest could read it. The address is a literal, so no name lookup is involved.
    ASSERT_FALSE(lan);
    EXPECT_EQ(lan.error(), PipelineError{Other{
                               "pin 192.168.0.1: 192.168.0.1 is a private address, which a client step may not reach"}});
}

// In a network of the test's own the machine has a public address of its own, 198.51.100.1, and a
// service listens on every address: a step reaches it through 127.0.0.1 under the switch, never
// through the machine's own address, however its grant spells that.
class LocalStepOwnAddress : public LocalStep {
protected:
    // The network has to be entered before the base SetUp, so that the dev service opens its
    // socket inside it. Where such a network cannot be made, the test is skipped.
    void SetUp() override {
        auto net = testing::PrivateNetwork::enter();
        if (!net) GTEST_SKIP() << "no network namespace of the test's own: " << net.error();
        m_net = std::move(*net);
        ASSERT_TRUE(m_net->add_interface("kv0"));
        ASSERT_TRUE(m_net->ip("addr add 198.51.100.1/24 dev kv0"));
        LocalStep::SetUp();  // the dev service starts inside
    }
    void TearDown() override {
        // TearDown also runs after a skip, when the service was not started; the null pointer
        // tells that case apart. The service is stopped before the network it listens in is given
        // up.
        if (m_net) LocalStep::TearDown();
        m_net.reset();
    }
    std::unique_ptr<testing::PrivateNetwork> m_net;
};

TEST_F(LocalStepOwnAddress, a_service_on_every_address_stays_out_of_reach_through_the_machines_own_address) {
    // Atomic because the peer's handler raises it while the test reads it.
    std::atomic<int> reached{0};
    testing::LoopbackPeer everywhere(
        [&](int fd, const std::atomic<bool>&) {
            (void)testing::read_http_request(fd);
            // Counted before the answer is sent, so the count is already up once the guest holds
            // its response.
            ++reached;
            (void)testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        },
        "0.0.0.0");
    ASSERT_TRUE(everywhere.ok());
    const std::string port = std::to_string(everywhere.port());
    const std::string hash = serve("step_forwarder");
    struct Case {
        std::string host;
        bool allow_loopback;
        const char* refusal;  // null: reached
    };
    const Case cases[] = {
        {"198.51.100.1", false, "198.51.100.1 is an address of this machine"},
        {"198.51.100.1", true, "198.51.100.1 is an address of this machine"},  // the switch opens loopback only
        {"3325256705", false, "198.51.100.1 is an address of this machine"},   // the same address as one number
        {"127.0.0.1", false, "127.0.0.1 is a loopback address"},
        {"127.0.0.1", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + (c.allow_loopback ? " with the switch" : ""));
        runtime.allow_loopback_fetch = c.allow_loopback;
        // The peer is shared by the cases, so each one is judged by the change in the count.
        const int before = reached.load();
        ForwarderScript script;
        script.fetch({"GET", "http://" + c.host + ":" + port + "/", {}, {}, std::nullopt});
        auto out = run(Step{hash, "client", budget({{"allowed_hosts", {c.host + ":" + port}}, {"max_fetches", 1}}), {}},
                       true, script.text());
        if (c.refusal == nullptr) {
            ASSERT_TRUE(out) << message_of(out.error());
            EXPECT_TRUE(out->starts_with("\xC8\x01")) << *out;  // status 200
            EXPECT_EQ(reached.load(), before + 1);
            continue;
        }
        ASSERT_FALSE(out) << "the service was reached: " << *out;
        EXPECT_EQ(out.error(), PipelineError{Other{fmt::format("pin {}: {}, which a client step may not reach", c.host,
                                                               c.refusal)}});
        // The error alone would not prove that nothing was sent; the unchanged count does.
        EXPECT_EQ(reached.load(), before);
    }
    // Pinning asks the kernel of the IPv4 address inside a mapped one, which is where it would connect.
    KernelRoutes routes;
    // The comparison holds only if there is a value and it is true, so an error from the kernel
    // question would fail here as well.
    EXPECT_EQ(routes.leads_here(*ornavel::IpAddress::parse("::ffff:198.51.100.1")), true);
    // This address lies in the interface's own /24 but is not assigned to it: being on a network
    // of the machine is not enough, the address itself has to be the machine's.
    EXPECT_EQ(routes.leads_here(*ornavel::IpAddress::parse("::ffff:198.51.100.2")), false);
}

// Reads the real variable, unlike the step tests, which set the runtime field directly.
TEST(LocalStepSwitch, only_exactly_one_turns_loopback_fetches_on) {
    // The absent value means unset. The last entry is a 1 with a trailing space, which must not be
    // trimmed into a match.
    for (const auto& [value, on] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"1", true}, {std::nullopt, false}, {"", false}, {"0", false}, {"true", false}, {"1 ", false}}) {
        EnvVar v{allow_loopback_fetch_variable, value};
        EXPECT_EQ(loopback_fetch_switch_on(), on) << value.value_or("(unset)");
    }
}

// Runs the same script without and with a run id. The run id is what makes run_local_step hand the
// token sink to the cast host.
TEST_F(LocalStep, only_the_last_step_streams_tokens) {
    const std::string hash = serve("step_forwarder");
    ForwarderScript script;
    script.emit("one ").emit("two");
    auto quiet = run(Step{hash, "client", budget(), {}}, true, script.text());
    ASSERT_TRUE(quiet) << message_of(quiet.error());
    // What the guest emits also forms its output, so the pieces arrive joined even when nothing is
    // streamed.
    EXPECT_EQ(*quiet, "one two");
    EXPECT_TRUE(tokens.empty());

    auto streamed = run(Step{hash, "client", budget(), {}}, true, script.text(), json::object(), "", "run-7");
    ASSERT_TRUE(streamed) << message_of(streamed.error());
    // The tokens keep the pieces in which the guest emitted them; the output would show them
    // joined.
    EXPECT_EQ(tokens, (std::vector<std::string>{"one ", "two"}));
}

// The whole road: run_pipeline hands the client step to the local step, the module's output is the
// done event's text and the cast's lines are in the recorded receipt.
class LocalRun : public LocalStep {
protected:
    // Extends the base fixture with a pipeline environment whose callbacks write into the members
    // below. The base SetUp has to run first, as the environment copies the service's URL.
    void SetUp() override {
        LocalStep::SetUp();
        env.backend_url = service.base_url();
        env.api_key = client_key;
        env.run_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
        env.emit_event = [this](const json& payload) { events.push_back(payload); };
        env.write_log = [this](std::string_view m) { logs.emplace_back(m); };
        // The measured inputs may be null, so they are read only when given. As recorded starts
        // out as JSON null, a run that records nothing can be told from one that does.
        env.record_receipt = [this](const json& receipt, const MeasuredInputs* measured) {
            recorded = receipt;
            if (measured) measured_casts = measured->cast_receipts.size();
        };
        // Uses the fixture's runtime by reference, so a test can change its URL or its loopback
        // switch between runs.
        env.run_local_step = [this](const LocalStepCall& call) { return run_local_step(runtime, call); };
    }

    // Prepares the run and carries it through on the calling thread, so the callbacks need no lock
    // here. A failed ASSERT leaves this helper and not the test; the events then stay empty, which
    // the callers check before they use them.
    void run_steps(json steps, std::string input) {
        RunArgs args;
        args.run_id = "run-42";
        args.action_id = "act";
        args.steps = std::move(steps);
        args.input = std::move(input);
        auto prepared = prepare_run(env, std::move(args));
        ASSERT_TRUE(prepared) << prepared.error();
        run_pipeline_blocking(env, *prepared);
    }

    // Picks the token events in the order they were sent and checks that they carry the id
    // run_steps gives its runs.
    std::vector<std::string> streamed() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e.value("ev", "") != "token") continue;
            EXPECT_EQ(e["runId"], "run-42");
            out.push_back(e["t"]);
        }
        return out;
    }

    PipelineEnv env;
    std::vector<json> events;
    json recorded;
    std::size_t measured_casts = 0;
};

// The JSON form of a step as the pipeline takes it, with the plain budget and no configuration of
// its own.
json client_step(const std::string& hash) {
    return json{{"venue", "client"}, {"artifact", hash}, {"capabilities", budget()}};
}

// The whole road: run_pipeline hands the client step to the local step, the module's output is the
// done event's text and the cast's lines are in the recorded receipt.
TEST_F(LocalRun, a_run_with_a_client_step_ends_with_the_module_output_and_its_metered_lines) {
    // With a single step the first step is also the last: it gets the run's input and it streams.
    const std::string hash = serve("step_forwarder");
    ForwarderScript script;
    script.emit("local ").emit("answer");
    run_steps(json::array({client_step(hash)}), script.text());

    ASSERT_FALSE(events.empty());
    // The last event has to be the done event, so nothing may be sent after it.
    const json& done = events.back();
    EXPECT_EQ(done["ev"], "done") << done.dump();
    EXPECT_EQ(done["text"], "local answer");
    EXPECT_EQ(streamed(), (std::vector<std::string>{"local ", "answer"}));
    ASSERT_TRUE(recorded.is_object());
    EXPECT_EQ(recorded["venue"], "client");
    ASSERT_FALSE(recorded["lines"].empty());
    EXPECT_EQ(recorded["lines"][0]["kind"], "compute");
    // The total stands in the receipt next to the lines, so the cast's glint has passed from the
    // step through to what is recorded.
    EXPECT_GT(recorded["total_glint"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(measured_casts, 1u);
}

// A module the service will not give says what happened: its status reaches the page (which offers Try
// again for a failing service, not for a refusal) and the log; one past the size cap is no lost
// connection and carries no status.
TEST_F(LocalRun, a_module_the_service_will_not_give_fails_with_what_it_answered) {
    // Never delivered, so never compiled: a name of its own keeps the process's module cache out of it.
    const std::string bytes = "a module no test compiles";
    // The hash is a real one for these bytes and also names the file that must not exist at the
    // end.
    const std::string hash = ornavel::sha256_hex(testing_support::as_bytes(bytes));
    // The peer sends 1 MiB pieces up to 300 MiB, far past the 64 MiB limit. Its header gives no
    // length, so the excess can be noticed only while the body is being read.
    testing::EndlessPeer oversized("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string(1 << 20, 'a'),
                                   std::uint64_t{300} << 20);
    ASSERT_TRUE(oversized.ok());
    struct Case {
        const char* name;
        std::function<void()> arrange;
        json fail;  // without "ev" and "runId"
        std::string log;
    };
    // The order matters. The second case clears what the first one put into the service, and the
    // third points the runtime at another server without setting it back. The third expects no
    // status, although the peer did answer 200.
    const std::vector<Case> cases = {
        {"the service fails", [&] { service.set_artifact(hash, bytes, 503); },
         {{"kind", "error"}, {"message", "artifact fetch failed (503)"}, {"status", 503}},
         "pipeline: act failed: error (status 503)"},
        {"the service refuses", [&] { service.reset(); },
         {{"kind", "error"}, {"message", "artifact fetch failed (404)"}, {"status", 404}},
         "pipeline: act failed: error (status 404)"},
        {"300 MB for a module", [&] { runtime.backend_url = oversized.base_url(); },
         {{"kind", "error"}, {"message", "the service sent a module larger than 64 MiB; nothing of it was kept or run"}},
         "pipeline: act failed: error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Events and logs would otherwise carry over from the case before.
        events.clear();
        logs.clear();
        c.arrange();
        run_steps(json::array({client_step(hash)}), "in");
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(testing_support::failure_of(events.back()), c.fail);
        // Makes the step back by two entries below valid.
        ASSERT_GE(logs.size(), 2u);
        // Only the end of the log is compared: first the step's own line with the short hash, then
        // the run's failure line. The step's line repeats the message that the fail event carries.
        EXPECT_EQ(std::vector(logs.end() - 2, logs.end()),
                  (std::vector<std::string>{fmt::format("pipeline: wasm {} not obtained: {}", hash.substr(0, 12),
                                                        c.fail["message"].get<std::string>()),
                                            c.log}));
    }
    // Neither the error answers nor the oversized body left a file in the artifact directory.
    EXPECT_FALSE(std::filesystem::exists(runtime.data_dir / "artifacts" / (hash + ".wasm")));
}

// Two client steps: the first one's output is the second one's "previous" and streams nothing.
TEST_F(LocalRun, the_first_steps_output_feeds_the_next_and_only_the_last_streams) {
    // The forwarder produces a known text and the echo guest then shows the exact record it was
    // given, so the hand-over between the steps can be read from the final output.
    const std::string forwarder = serve("step_forwarder");
    const std::string echo = serve("echo");
    ForwarderScript script;
    script.emit("mid");
    run_steps(json::array({client_step(forwarder), client_step(echo)}), script.text());

    ASSERT_FALSE(events.empty());
    // Empty input, length 3 with "mid", and zero pairs: 1 + 1 + 3 + 1 = 6 bytes. The explicit
    // length keeps the leading and trailing zero bytes.
    const std::string second_output = std::string("\0\x03mid\0", 6);
    EXPECT_EQ(events.back()["text"], second_output) << events.back().dump();
    // "mid" is missing from the tokens, so the first step was quiet, and the echo guest's output
    // came as one token.
    EXPECT_EQ(streamed(), std::vector<std::string>{second_output});
    // Streaming differs between the steps, metering does not: both receipts are in the record.
    EXPECT_EQ(measured_casts, 2u);
}

// A step that spins with an hour's budget, cancelled by pipeline_cancel (what Escape and a dismissed
// popover send) or superseded by a new run: the cast stops at its next tick, the run sends nothing more
// and records nothing, and its blocking-pool thread is free again.
TEST_F(LocalRun, a_cancel_stops_a_spinning_step_and_frees_its_pool_thread) {
    // The test runs twice, once with pipeline_cancel and once with a newer run, and expects the
    // same end for the spinning step.
    const std::string spin = serve("spin");
    const std::string echo = serve("echo");
    // With 2^62 fuel and 3,600,000 ms, which is one hour, neither budget can run out within the
    // test, so only the cancel ends the step.
    const json endless = {{"venue", "client"},
                          {"artifact", spin},
                          {"capabilities", {{"fuel", std::uint64_t{1} << 62}, {"memory_bytes", 1 << 20},
                                            {"compute_ms", 3'600'000}}}};
    // A size of two leaves room for the new run while the spinning one still holds its thread.
    auto pool = platform::make_thread_pool_runtime(2, 2);
    for (const bool by_new_run : {false, true}) {
        SCOPED_TRACE(by_new_run ? "superseded by a new run" : "pipeline_cancel");
        // The runs work on pool threads, so the callbacks set below take this lock before they
        // touch seen or logs.
        std::mutex mutex;
        std::vector<json> seen;
        // The event callback shares ownership of this promise, since it stays in the environment
        // after this pass of the loop. A second set_value would throw, so the guest may announce
        // itself just once per run.
        auto spinning = std::make_shared<std::promise<void>>();
        env.emit_event = [&, spinning](const json& payload) {
            std::lock_guard lock{mutex};
            seen.push_back(payload);
            if (payload.value("t", "") == "spinning") spinning->set_value();
        };
        env.write_log = [&](std::string_view m) {
            std::lock_guard lock{mutex};
            logs.emplace_back(m);
        };
        // Reset to null, so a receipt seen afterwards belongs to this pass.
        recorded = json();
        std::promise<std::expected<void, std::string>> answered;
        RunArgs args;
        args.run_id = "endless";
        args.action_id = "act";
        args.steps = json::array({endless});
        start_run_pipeline(env, std::move(args), *pool,
                           [&](std::expected<void, std::string> outcome) { answered.set_value(std::move(outcome)); });
        // Waits for the guest's own token, so that the cancel meets a running cast and not a run
        // still waiting for a thread.
        ASSERT_EQ(spinning->get_future().wait_for(60s), std::future_status::ready) << "the guest never ran";

        const auto cancelled_at = std::chrono::steady_clock::now();
        std::promise<std::expected<void, std::string>> next_answered;
        if (by_new_run) {
            // The new run is started on the same environment, and nothing cancels the old one
            // explicitly.
            RunArgs next;
            next.run_id = "next";
            next.action_id = "act2";
            next.steps = json::array({client_step(echo)});
            start_run_pipeline(env, std::move(next), *pool, [&](std::expected<void, std::string> outcome) {
                next_answered.set_value(std::move(outcome));
            });
        } else {
            pipeline_cancel(env);
        }
        auto answer = answered.get_future();
        // The long wait only tells a thread that is stuck from one that comes back; the real limit
        // is the 5 seconds checked below.
        ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the cancelled run still holds its thread";
        const auto back_after = std::chrono::steady_clock::now() - cancelled_at;
        std::printf("cancel to pool thread back: %.3f ms\n",
                    std::chrono::duration<double, std::milli>(back_after).count());
        // A cancelled run answers without an error, so its caller has no failure to show.
        EXPECT_TRUE(answer.get());
        EXPECT_LT(back_after, 5s);
        if (by_new_run) {
            // The new run has to finish before the checks, because its receipt is examined and its
            // callbacks refer to variables of this pass.
            ASSERT_EQ(next_answered.get_future().wait_for(60s), std::future_status::ready);
        }

        // Held to the end of the pass, as the events are read directly.
        std::lock_guard lock{mutex};
        for (const json& e : seen) {
            // The new run's events are in the same list, and its done event is legitimate.
            if (e["runId"] != "endless") continue;
            EXPECT_NE(e["ev"], "fail") << e.dump();
            EXPECT_NE(e["ev"], "done") << e.dump();
        }
        if (by_new_run) {
            ASSERT_TRUE(recorded.is_object());
            // The receipt belongs to the second action, so the superseded run did not leave one in
            // its place.
            EXPECT_EQ(recorded["action_id"], "act2") << "only the new run is recorded";
        } else {
            EXPECT_TRUE(recorded.is_null());
        }
    }
}

// A guest fetch to a server that takes the request and never answers, when Escape cancels the run: the
// transfer ends with the run's generation, so the connection is let go and the pool thread is back
// within 200 ms (not after the fetch's 30 s), and the step ends as a cancel between effects ends it.
TEST_F(LocalRun, a_cancel_ends_a_fetch_under_way) {
    using Clock = std::chrono::steady_clock;
    // The silent server is on loopback, so without this the step would end at pinning and no
    // transfer would start.
    runtime.allow_loopback_fetch = true;
    // Guards what the server's handler and the pool thread share with the test: the two marks
    // below, the step's result, the events and the logs.
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    std::optional<Clock::time_point> let_go;
    // Declared after the mutex, the condition and the marks its handler refers to, so it is
    // destroyed before them.
    testing::LoopbackPeer silent([&](int fd, const std::atomic<bool>& stop) {
        (void)testing::read_http_request(fd);
        {
            std::lock_guard lock{mutex};
            asked = true;
        }
        changed.notify_all();
        // Blocks until the client closes its end or the peer is told to stop, so the time taken
        // next is the moment the connection was let go.
        testing::wait_for_close(fd, stop);
        {
            std::lock_guard lock{mutex};
            let_go = Clock::now();
        }
        changed.notify_all();
    });
    ASSERT_TRUE(silent.ok());
    std::optional<std::expected<std::string, PipelineError>> step_result;
    // Wraps the step to keep its own result, since a cancelled run reports no failure from which
    // it could be read.
    env.run_local_step = [&](const LocalStepCall& call) {
        auto out = run_local_step(runtime, call);
        std::lock_guard lock{mutex};
        step_result = out;
        return out;
    };
    env.emit_event = [&](const json& payload) {
        std::lock_guard lock{mutex};
        events.push_back(payload);
    };
    env.write_log = [&](std::string_view m) {
        std::lock_guard lock{mutex};
        logs.emplace_back(m);
    };

    const std::string hash = serve("step_forwarder");
    const std::string entry = "127.0.0.1:" + std::to_string(silent.port());
    ForwarderScript script;
    // The script has one fetch and nothing after it, so the guest spends the whole time waiting on
    // the server.
    script.fetch({"GET", silent.base_url() + "/slow", {}, {}, std::nullopt});
    RunArgs args;
    args.run_id = "waiting";
    args.action_id = "act";
    args.steps = json::array({json{{"venue", "client"},
                                   {"artifact", hash},
                                   {"capabilities", budget({{"allowed_hosts", {entry}}, {"max_fetches", 1}})}}});
    args.input = script.text();
    // With a size of one, the waiting fetch occupies the thread whose return is measured.
    auto pool = platform::make_thread_pool_runtime(1, 1);
    std::promise<std::expected<void, std::string>> answered;
    start_run_pipeline(env, std::move(args), *pool,
                       [&](std::expected<void, std::string> outcome) { answered.set_value(std::move(outcome)); });
    {
        std::unique_lock lock{mutex};
        // Cancelling before the request has arrived would test the start of a fetch and not a
        // transfer under way.
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return asked; })) << "the fetch never reached the server";
    }

    // Taken before the call, so the measured delays include the cancel itself.
    const auto cancelled_at = Clock::now();
    pipeline_cancel(env);
    auto answer = answered.get_future();
    ASSERT_EQ(answer.wait_for(60s), std::future_status::ready) << "the cancelled run still holds its thread";
    const auto back_after = Clock::now() - cancelled_at;
    EXPECT_TRUE(answer.get());
    // A cancel noticed only between effects would have to wait for the fetch's own timeout and
    // miss this limit by far.
    EXPECT_LT(back_after, 200ms) << "pool thread back after "
                                 << std::chrono::duration<double, std::milli>(back_after).count() << " ms";
    std::unique_lock lock{mutex};
    // The handler may note the close slightly after the run has answered, so the test waits for
    // the mark. The lock stays held for the checks below, which read the shared result, events and
    // logs.
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return let_go.has_value(); })) << "the connection was never let go";
    EXPECT_LT(*let_go - cancelled_at, 200ms) << "connection let go after "
                                             << std::chrono::duration<double, std::milli>(*let_go - cancelled_at).count()
                                             << " ms";

    // As a cancel between effects: the cast ends cancelled, not offline, and the run sends and keeps nothing.
    ASSERT_TRUE(step_result.has_value());
    ASSERT_FALSE(*step_result);
    // The broken-off transfer must not be taken for a network failure, which would be Offline.
    EXPECT_EQ(step_result->error(), PipelineError{Other{"cast cancelled"}}) << message_of(step_result->error());
    for (const json& e : events) EXPECT_TRUE(e["ev"] != "fail" && e["ev"] != "done") << e.dump();
    EXPECT_TRUE(recorded.is_null());
    // A cancelled cast has a receipt too, and the step logs it even though the run records none.
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const std::string& l) { return l.starts_with("pipeline: wasm "); }))
        << "the cast was not metered";
}

}  // namespace
}  // namespace korvana
