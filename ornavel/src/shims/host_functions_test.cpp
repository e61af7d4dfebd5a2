// The nine host functions, driven through the forwarder guest: one table per function.
#include "ornavel/src/runtime/sha256_hex.h"
#include "ornavel/src/runtime/test_support.h"

namespace ornavel {
namespace {

using namespace testing;
using S = Script;

// One table entry: how to configure grant and host, the request script the forwarder guest plays,
// and the outcome expected. A null `setup` leaves the default grant, which the "not granted" rows
// rely on, and a null `check` leaves only the result or error text to compare.
struct Row {
    const char* name;
    std::function<void(Grant&, ScriptedHost&)> setup;
    // The input handed to the forwarder, built with Script. `call` passes a payload to a host
    // function, while `raw` passes a bare pointer and length, which is how the rows reach
    // addresses and lengths that an ordinary call would not produce.
    Bytes script;
    const char* error;  // nullptr: the cast succeeds
    // Runs for failed casts as well as successful ones, so a row can prove what the receipt still
    // charges after an error. It must not read `out.result` as a value in a row that expects an
    // error.
    std::function<void(const CastOutcome&, ScriptedHost&)> check;
};

// Shared setup for the tables below. GoogleTest builds a new fixture for each test, so tests share
// no runtime, while the rows inside one test use the same runtime and artifact.
class HostFunctionsTest : public ::testing::Test {
protected:
    // Declared before `forwarder` because members are initialised in declaration order and the
    // artifact is made from `*rt`. Swapping the two would dereference a pointer that does not
    // exist yet.
    std::shared_ptr<Runtime> rt = runtime_or_die();
    Artifact forwarder = artifact_or_die(*rt, "forwarder");

    // Plays the rows one after another in the given mode, Live unless the caller says otherwise.
    // Host and grant are rebuilt per row, so counters such as `fetched` or `seeds` start fresh and
    // a row's budgets cannot be used up by the row before it.
    void run_rows(const std::vector<Row>& rows, CastMode mode = mode::Live{}) {
        for (const Row& row : rows) {
            // Adds the row's name to a failure message; without it a failed expectation inside a
            // shared lambda would not tell which row it came from.
            SCOPED_TRACE(row.name);
            auto host = std::make_shared<ScriptedHost>();
            Grant g = default_grant();
            // Has to come before the bind below, which takes the finished grant and host. It may
            // be null, and calling an empty std::function would throw.
            if (row.setup) row.setup(g, *host);
            const CastOutcome out = cast(bind_or_die(rt, g, host), forwarder, row.script, mode);
            // Both branches use EXPECT, so a mismatch is recorded and the remaining rows still
            // run. The error text is compared whole, which makes the wording and the numbers in it
            // part of what is tested.
            if (row.error == nullptr) {
                EXPECT_TRUE(out.result) << error_text(out);
            } else {
                EXPECT_EQ(error_text(out), row.error);
            }
            if (row.check) row.check(out, *host);
        }
    }
};

// Everything the receipt says was charged, beside per_cast and burnt fuel.
std::uint64_t effect_charges(const CastReceipt& r) {
    // Sums the itemised receipt entries. For developer-priced fetches it adds `actual`, which
    // stays at the full maximum until a price settles it, so an unsettled reservation counts in
    // full. A charge that leaves no entry is missing here and has to reach `expect_spent` as
    // `extra`.
    std::uint64_t sum = r.glint_occupancy + r.glint_emitted + r.glint_logged;
    for (const auto& e : r.egress) sum += e.glint;
    for (const auto& p : r.developer_priced) sum += p.actual;
    for (const auto& d : r.delegations) sum += d.glint;
    for (const auto& l : r.llm) sum += l.glint;
    for (const auto& i : r.invocations) sum += i.glint;
    return sum;
}

// Checks that the receipt adds up: total spent equals per_cast, the itemised charges, `extra` and
// the glint for burnt fuel. `extra` is for charges without an entry: a fetch the host fails leaves
// its 1,000 per_fetch charged but no egress entry, so that row passes 1'000. A refund that was
// missed, or made twice, breaks the equality.
void expect_spent(const CastOutcome& out, std::uint64_t extra = 0) {
    const CastReceipt& r = out.receipt;
    // Fuel is priced from the receipt's own count and schedule, so the tests need no fixed fuel
    // number and keep working when the guest burns a different amount.
    EXPECT_EQ(r.glint_spent, r.schedule.per_cast + effect_charges(r) + extra + fuel_glint(r.fuel_used, r.schedule.per_million_fuel));
}

// Encodes a fetch request as the guest would send it. The defaults give a plain GET without
// headers, body or price_max, so a row spells out just the part it is about.
Bytes fetch_env(std::string url, HeaderList headers = {}, Bytes body = {}, std::optional<std::uint64_t> price_max = {},
                std::string method = "GET") {
    return encode_envelope(FetchRequest{std::move(method), std::move(url), std::move(headers), std::move(body), price_max});
}

// The payload of a "price" call: one bare varint with nothing around it. That is why a lone 0x80
// or an empty payload can be used as the malformed request.
Bytes varint(std::uint64_t v) {
    EnvelopeWriter w;
    w.varint(v);
    return std::move(w).take();
}

// Makes a `setup` that replaces the grant's allowed hosts. The list is captured by copy because
// the returned lambda is stored in a Row and runs after this function's argument is gone.
auto hosts(std::vector<std::string> h) {
    return [h](Grant& g, ScriptedHost&) { g.allowed_hosts = h; };
}

// Pins both the checks of a fetch and their order: budget, pointer, length, memory bounds,
// envelope, URL characters, method, headers, presence of a host, grant. The order shows in
// requests that are wrong in two ways. Pointer -1 with no fetches allowed reports the budget, and
// a forbidden header with an empty host list reports the header.
TEST_F(HostFunctionsTest, fetch_checks_in_order) {
    // Rows follow the order of the checks. Rows with `hosts({})` would fail the grant check too,
    // so their error text proves that the earlier check answered first. A negative length is
    // reported as a payload over the limit, unlike a negative pointer, which has its own message.
    const std::vector<Row> rows = {
        {"budget first, before the pointer is looked at", [](Grant& g, ScriptedHost&) { g.max_fetches = 0; },
         S{}.raw(S::fetch, -1, 5).bytes(), "fetch budget exhausted (0 allowed)", nullptr},
        {"negative pointer", hosts({"a.test"}), S{}.raw(S::fetch, -1, 5).bytes(),
         "guest violated the ABI: negative payload pointer -1", nullptr},
        {"negative length", hosts({"a.test"}), S{}.raw(S::fetch, 16, -1).bytes(), "payload exceeds 2097152 bytes", nullptr},
        {"out of bounds", hosts({"a.test"}), S{}.raw(S::fetch, 0x7fff0000, 16).bytes(),
         "guest trapped: out of bounds memory access", nullptr},
        {"malformed envelope", hosts({"a.test"}), S{}.call(S::fetch, Bytes{0xff}).bytes(),
         "guest violated the ABI: bad fetch request: malformed envelope", nullptr},
        {"space in the url", hosts({"a.test"}), S{}.call(S::fetch, fetch_env("https://a.test/a b")).bytes(),
         "guest violated the ABI: fetch url contains control, whitespace, or backslash", nullptr},
        {"backslash before the host is looked at", hosts({}), S{}.call(S::fetch, fetch_env("https://a.test\\@b.test/")).bytes(),
         "guest violated the ABI: fetch url contains control, whitespace, or backslash", nullptr},
        {"empty method", hosts({"a.test"}), S{}.call(S::fetch, fetch_env("https://a.test/", {}, {}, {}, "")).bytes(),
         "guest violated the ABI: fetch method is not a plain HTTP token", nullptr},
        {"method with a space", hosts({"a.test"}), S{}.call(S::fetch, fetch_env("https://a.test/", {}, {}, {}, "G T")).bytes(),
         "guest violated the ABI: fetch method is not a plain HTTP token", nullptr},
        {"header value ending in CR LF", hosts({"a.test"}),
         S{}.call(S::fetch, fetch_env("https://a.test/", {{"ok", "1"}, {"X-A", "v\r\n"}})).bytes(),
         "guest violated the ABI: fetch header X-A carries CR, LF, or NUL (value 3 bytes)", nullptr},
        // The grant and the secrets key on the URL's host: a header that reroutes the request would carry
        // them to another virtual host, so it never reaches the host at all.
        {"a Host header, any case", hosts({"a.test"}),
         S{}.call(S::fetch, fetch_env("https://a.test/", {{"ok", "1"}, {"hOsT", "other.test"}})).bytes(),
         "guest violated the ABI: fetch header hOsT may not be set by a guest",
         [](const CastOutcome&, ScriptedHost& h) { EXPECT_TRUE(h.fetched.empty()); }},
        {"an HTTP/2 pseudo-header", hosts({"a.test"}),
         S{}.call(S::fetch, fetch_env("https://a.test/", {{":authority", "other.test"}})).bytes(),
         "guest violated the ABI: fetch header :authority may not be set by a guest", nullptr},
        {"framing headers", hosts({"a.test"}),
         S{}.call(S::fetch, fetch_env("https://a.test/", {{"Transfer-Encoding", "chunked"}})).bytes(),
         "guest violated the ABI: fetch header Transfer-Encoding may not be set by a guest", nullptr},
        {"checked before the host is looked at", hosts({}),
         S{}.call(S::fetch, fetch_env("https://b.test/", {{"Content-Length", "0"}, {"Connection", "close"}})).bytes(),
         "guest violated the ABI: fetch header Content-Length may not be set by a guest", nullptr},
        {"no host", hosts({"a.test"}), S{}.call(S::fetch, fetch_env("https://user@/")).bytes(),
         "guest violated the ABI: fetch url has no host", nullptr},
        {"host not granted, lower-cased", hosts({"a.test"}), S{}.call(S::fetch, fetch_env("https://B.Test/")).bytes(),
         "host not in this ornavel's grant: b.test", nullptr},
        {"IPv6 literal", hosts({"a.test"}), S{}.call(S::fetch, fetch_env("https://[::1]:443/")).bytes(),
         "host not in this ornavel's grant: [::1]", nullptr},
        {"http against a 443 entry", hosts({"a.test:443"}), S{}.call(S::fetch, fetch_env("http://a.test/")).bytes(),
         "host not in this ornavel's grant: a.test", nullptr},
        {"lower-case method passes", hosts({"a.test:443"}),
         S{}.call(S::fetch, fetch_env("https://A.TEST:443/", {}, {}, {}, "get"), S::emit_reply).bytes(), nullptr,
         [](const CastOutcome& out, ScriptedHost& h) {
             // ASSERT rather than EXPECT, because the lines below index the first entry. Inside a
             // lambda it returns from the lambda only, and the next row still runs.
             ASSERT_EQ(h.fetched.size(), 1u);
             // `emit_reply` makes the guest emit what the fetch returned, so the cast's result is
             // the whole response envelope and not just the body "ok".
             EXPECT_EQ(*out.result, encode_envelope(FetchResponse{200, {}, to_bytes("ok"), std::nullopt}));
             ASSERT_EQ(out.receipt.egress.size(), 1u);
             // The receipt names the host lower-cased and without its port: "A.TEST:443" in the
             // URL is recorded as "a.test".
             EXPECT_EQ(out.receipt.egress[0].host, "a.test");
         }},
        {"host error text passes through unchanged", [](Grant& g, ScriptedHost& h) {
             g.allowed_hosts = {"a.test"};
             h.on_fetch = [](const FetchRequest&) { return std::unexpected(std::string{"offline: no route"}); };
         },
         S{}.call(S::fetch, fetch_env("https://a.test/")).bytes(), "host error: offline: no route",
         [](const CastOutcome& out, ScriptedHost&) {
             // No egress entry exists for a fetch the host failed, so the itemised sum misses its
             // flat fee and the next line has to add it by hand.
             EXPECT_TRUE(out.receipt.egress.empty());
             expect_spent(out, 1'000);  // per_fetch stays charged
         }},
        {"body above the payload limit", [](Grant& g, ScriptedHost& h) {
             g.allowed_hosts = {"a.test"};
             // The limit covers requests too, so the request must stay below 1,000 bytes for the
             // row to get as far as the reply.
             g.max_payload_bytes = 1'000;
             // The body alone is one byte over the limit, so the reply is too large whatever its
             // envelope adds.
             h.on_fetch = [](const FetchRequest&) { return FetchResponse{200, {}, Bytes(1'001, 'b'), std::nullopt}; };
         },
         S{}.call(S::fetch, fetch_env("https://a.test/", {}, {}, 50)).bytes(), "payload exceeds 1000 bytes",
         [](const CastOutcome& out, ScriptedHost&) { expect_spent(out, 1'000); }},  // the 50 reserved is refunded
    };
    run_rows(rows);
}

// Placeholders are filled in on the host side, and just for secrets bound to the host being
// called. The guest never needs to hold the value, and the receipt sizes the request by what the
// guest wrote.
TEST_F(HostFunctionsTest, fetch_secret_substitution) {
    // The value "a b/c" holds a space and a slash, which differ between the percent-encoded form
    // in a URL and the raw form in a header. Secret "o" is bound to another host, so its
    // placeholder must go out untouched even when "k" is replaced beside it.
    const std::vector<SecretBinding> secrets = {{"k", "a.test", "a b/c"}, {"o", "other.test", "zzz"}};
    // What one URL should look like when it reaches the host, with the expected value of the
    // Authorization header sent along with it.
    struct Case {
        const char* name;
        std::string url;
        std::string sent_url;
        std::string sent_header;
    };
    const Case cases[] = {
        {"https: percent-encoded in the URL, raw in headers", "https://a.test/?k={{secret.k}}&o={{secret.o}}",
         "https://a.test/?k=a%20b%2Fc&o={{secret.o}}", "Bearer a b/c {{secret.o}}"},
        {"plain http elsewhere: the placeholders go out as written", "http://a.test/?k={{secret.k}}",
         "http://a.test/?k={{secret.k}}", "Bearer {{secret.k}} {{secret.o}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<ScriptedHost>();
        Grant g = default_grant();
        // An entry without a port admits both the https and the http URL here, so the second case
        // fails to substitute because of the scheme and not because of the grant.
        g.allowed_hosts = {"a.test"};
        g.secrets = secrets;
        // The same header goes with both cases, so a difference in what is sent comes from the
        // URL's scheme alone.
        const Bytes req = fetch_env(c.url, {{"Authorization", "Bearer {{secret.k}} {{secret.o}}"}});
        const CastOutcome out = cast(bind_or_die(rt, g, host), forwarder, S{}.call(S::fetch, req).bytes(), mode::Live{});
        ASSERT_TRUE(out.result) << error_text(out);
        // Guards the indexing below; in the test body itself a failed ASSERT ends the whole test,
        // including the cases still to come.
        ASSERT_EQ(host->fetched.size(), 1u);
        EXPECT_EQ(host->fetched[0].url, c.sent_url);
        EXPECT_EQ(host->fetched[0].headers[0].first, "Authorization");
        EXPECT_EQ(host->fetched[0].headers[0].second, c.sent_header);
        EXPECT_EQ(out.receipt.egress[0].bytes_out, req.size());  // sized as the guest wrote it
    }
    // Plain http to a host pinned to loopback may carry them; a request without placeholders goes out
    // byte for byte.
    auto host = std::make_shared<ScriptedHost>();
    // Two fetches in one cast: the first carries a placeholder over plain http to a pinned
    // loopback address, the second has none and must arrive unchanged.
    Grant g = default_grant();
    g.allowed_hosts = {"127.0.0.1:8080", "localhost"};
    g.secrets = {{"k", "127.0.0.1", "v"}, {"k", "localhost", "w"}};
    g.pinned = {{"127.0.0.1", {*IpAddress::parse("127.0.0.1")}}, {"localhost", {*IpAddress::parse("::1")}}};
    // Sets method, header, body and price_max together, so the whole-request comparison at the end
    // would notice a field lost or rewritten on the way.
    const FetchRequest plain{"POST", "http://localhost/x", {{"a", "b"}}, to_bytes("body"), 9};
    const Bytes script = S{}.call(S::fetch, fetch_env("http://127.0.0.1:8080/?k={{secret.k}}"))
                             .call(S::fetch, encode_envelope(plain))
                             .bytes();
    const CastOutcome out = cast(bind_or_die(rt, g, host), forwarder, script, mode::Live{});
    ASSERT_TRUE(out.result) << error_text(out);
    ASSERT_EQ(host->fetched.size(), 2u);
    EXPECT_EQ(host->fetched[0].url, "http://127.0.0.1:8080/?k=v");
    EXPECT_EQ(host->fetched[1], plain);
}

// The name "localhost" does not open plain http to secrets; what counts is the address the grant
// pins it to. Without a pin there is no address to judge by, and the placeholder stays. The fetch
// itself succeeds in all three cases.
TEST_F(HostFunctionsTest, plain_http_secrets_follow_the_pinned_addresses_not_the_name) {
    // Pins to put in the grant and the URL the host should then receive. The request, the allowed
    // host and the secret are the same in each case.
    struct Case {
        const char* name;
        std::vector<PinnedHost> pinned;
        const char* sent_url;
    };
    const Case cases[] = {
        {"localhost pinned to loopback", {{"localhost", {*IpAddress::parse("127.0.0.1")}}},
         "http://localhost/?k=w"},
        {"localhost pinned elsewhere", {{"localhost", {*IpAddress::parse("192.0.2.9")}}},
         "http://localhost/?k={{secret.k}}"},
        {"not pinned at all", {}, "http://localhost/?k={{secret.k}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto host = std::make_shared<ScriptedHost>();
        Grant g = default_grant();
        g.allowed_hosts = {"localhost"};
        g.secrets = {{"k", "localhost", "w"}};
        g.pinned = c.pinned;
        const CastOutcome out = cast(bind_or_die(rt, g, host), forwarder,
                                     S{}.call(S::fetch, fetch_env("http://localhost/?k={{secret.k}}")).bytes(), mode::Live{});
        // A withheld secret is not an error: the request still goes out, with the placeholder as
        // literal text.
        ASSERT_TRUE(out.result) << error_text(out);
        ASSERT_EQ(host->fetched.size(), 1u);
        EXPECT_EQ(host->fetched[0].url, c.sent_url);
    }
}

// Covers the two ways a fetch is priced, by traffic or by a price from the host, and what the
// egress entry records of each.
TEST_F(HostFunctionsTest, fetch_egress_entry_and_price) {
    // A request envelope of 600 bytes and a reply of 500 cost 2 started KiB: 200, plus per_fetch.
    const Bytes req600 = fetch_env("https://a.test/", {}, Bytes(576, 'q'));
    // Everything beside the 576-byte body takes 24 bytes of the envelope. The assertion guards the
    // price below: if the encoding changes size, it fails here instead of as a puzzling glint
    // mismatch.
    ASSERT_EQ(req600.size(), 600u);
    const FetchResponse resp500{200, {}, Bytes(494, 'r'), std::nullopt};
    // The reply envelope adds 6 bytes to its 494-byte body. Receipts count whole envelopes, so
    // this size, not the body's, must come out as `bytes_in`.
    ASSERT_EQ(encode_envelope(resp500).size(), 500u);
    const std::vector<Row> rows = {
        {"priced per started KiB", [&](Grant& g, ScriptedHost& h) {
             // This setup refers to `resp500` by reference, which holds because run_rows plays the
             // table before the locals of this test go away.
             g.allowed_hosts = {"a.test"};
             h.on_fetch = [&](const FetchRequest&) { return resp500; };
         },
         S{}.call(S::fetch, req600).bytes(), nullptr,
         [](const CastOutcome& out, ScriptedHost& h) {
             ASSERT_EQ(out.receipt.egress.size(), 1u);
             const EgressEntry& e = out.receipt.egress[0];
             EXPECT_EQ(e.bytes_out, 600u);
             EXPECT_EQ(e.bytes_in, 500u);
             // 600 + 500 = 1,100 bytes start a second KiB, so 2 x 100 on top of the 1,000 per
             // fetch.
             EXPECT_EQ(e.glint, 1'200u);
             EXPECT_FALSE(e.host_priced);
             EXPECT_FALSE(e.pinned);
             // The host is given the pinned addresses with each fetch; an empty list tells it that
             // the grant pins nothing for this host.
             EXPECT_TRUE(h.fetched_pinned[0].empty());
             expect_spent(out);
         }},
        {"host-priced and pinned", [](Grant& g, ScriptedHost& h) {
             g.allowed_hosts = {"a.test"};
             // Pinned in lower case while the URL says "A.test", so the pin is found only if the
             // host is lower-cased before the lookup.
             g.pinned = {PinnedHost{"a.test", {*IpAddress::parse("192.0.2.7")}}};
             h.on_fetch = [](const FetchRequest&) { return FetchResponse{200, {}, {}, 7}; };
         },
         S{}.call(S::fetch, fetch_env("https://A.test/")).bytes(), nullptr,
         [](const CastOutcome& out, ScriptedHost& h) {
             const EgressEntry& e = out.receipt.egress[0];
             // 1,000 per fetch plus the host's 7. The request is not empty, so traffic would have
             // cost at least 100; the host's price stands in for the traffic price and is not
             // added to it.
             EXPECT_EQ(e.glint, 1'007u);
             EXPECT_TRUE(e.host_priced);
             EXPECT_TRUE(e.pinned);
             // The pinned address has to reach the host along with the request, since it is the
             // host that opens the connection.
             ASSERT_EQ(h.fetched_pinned[0].size(), 1u);
             EXPECT_EQ(h.fetched_pinned[0][0].to_string(), "192.0.2.7");
         }},
    };
    run_rows(rows);
}

// A fetch with price_max reserves that maximum up front, and a later price() lowers it to the
// actual amount and refunds the rest. With 5,000 reserved and a price of 1,200, the entry ends at
// 1,200 and 3,800 goes back. A fetch whose price is not given keeps its whole maximum.
TEST_F(HostFunctionsTest, price_settles_the_latest_reservation) {
    // A fetch that differs from the plain one just by its price_max, so that it leaves a
    // reservation pending.
    auto priced = [](std::uint64_t max) { return fetch_env("https://a.test/", {}, {}, max); };
    // Builds the check for a table row: one expected `actual` per priced fetch, in the order of
    // the fetches. `max` must still read 5,000 after settling, which shows that the declared
    // maximum is kept beside the amount paid.
    auto settled = [](std::vector<std::uint64_t> actuals) {
        // Captured by copy, because the check runs long after the argument of `settled` has ended.
        return [actuals](const CastOutcome& out, ScriptedHost&) {
            ASSERT_EQ(out.receipt.developer_priced.size(), actuals.size());
            for (std::size_t i = 0; i < actuals.size(); ++i) {
                EXPECT_EQ(out.receipt.developer_priced[i].host, "a.test");
                EXPECT_EQ(out.receipt.developer_priced[i].max, 5'000u);
                EXPECT_EQ(out.receipt.developer_priced[i].actual, actuals[i]);
            }
            expect_spent(out);  // the unused part of each settled reservation was refunded
        };
    };
    // A price of 5,001 ends the cast and leaves the reservation at 5,000. After two fetches the
    // price goes to the second, hence {5'000, 10}. The malformed price comes without a fetch
    // before it and still reports the envelope, so decoding precedes the search for a reservation.
    // A price of 0 is no exception: without a pending reservation it fails too.
    const std::vector<Row> rows = {
        {"1,200 of 5,000 refunds 3,800", hosts({"a.test"}), S{}.call(S::fetch, priced(5'000)).call(S::price, varint(1'200)).bytes(),
         nullptr, settled({1'200})},
        {"the whole maximum refunds nothing", hosts({"a.test"}),
         S{}.call(S::fetch, priced(5'000)).call(S::price, varint(5'000)).bytes(), nullptr, settled({5'000})},
        {"unsettled keeps the maximum", hosts({"a.test"}), S{}.call(S::fetch, priced(5'000)).bytes(), nullptr, settled({5'000})},
        {"above the maximum", hosts({"a.test"}), S{}.call(S::fetch, priced(5'000)).call(S::price, varint(5'001)).bytes(),
         "price of 5001 exceeds the declared price_max 5000", settled({5'000})},
        {"at most once", hosts({"a.test"}),
         S{}.call(S::fetch, priced(5'000)).call(S::price, varint(1)).call(S::price, varint(1)).bytes(),
         "guest violated the ABI: nothing awaiting a price: price() follows a fetch that declared price_max, at most once",
         settled({1})},
        {"only the latest fetch is settleable", hosts({"a.test"}),
         S{}.call(S::fetch, priced(5'000)).call(S::fetch, priced(5'000)).call(S::price, varint(10)).bytes(), nullptr,
         settled({5'000, 10})},
        {"malformed price", hosts({"a.test"}), S{}.call(S::price, Bytes{0x80}).bytes(),
         "guest violated the ABI: bad price request: malformed envelope", nullptr},
        {"a fetch without price_max leaves nothing to settle", hosts({"a.test"}),
         S{}.call(S::fetch, fetch_env("https://a.test/")).call(S::price, varint(0)).bytes(),
         "guest violated the ABI: nothing awaiting a price: price() follows a fetch that declared price_max, at most once",
         nullptr},
    };
    run_rows(rows);
    // Not Live: "price" answers 0 without a pending fetch, but still decodes its request.
    run_rows({{"estimate: no pending fetch needed", nullptr, S{}.call(S::price, varint(3)).bytes(), nullptr, nullptr},
              {"estimate: malformed still fails", nullptr, S{}.call(S::price, Bytes{}).bytes(),
               "guest violated the ABI: bad price request: malformed envelope", nullptr}},
             mode::Estimate{});
}

// Delegation checks its budget before it decodes, which the second, malformed call shows by
// reporting the budget. The agent's name is compared without regard to letter case, but the
// receipt and the error text keep the guest's spelling.
TEST_F(HostFunctionsTest, delegate) {
    // Grants the name in lower case while the request below says "CLAUDE", so each row that
    // succeeds also tests the case-blind comparison.
    auto agents = [](Grant& g, ScriptedHost&) { g.agents = {"claude"}; };
    // The prompt "four" is 4 bytes long, the number expected as `prompt_bytes`.
    const Bytes req = encode_envelope(DelegateRequest{"CLAUDE", "four", Intent{Tier::Best, Effort::High}});
    const std::vector<Row> rows = {
        {"agent not granted (default grant)", nullptr, S{}.call(S::delegate, req).bytes(),
         "agent not in this ornavel's grant: CLAUDE", nullptr},
        {"other letter case admitted; text alone comes back", agents, S{}.call(S::delegate, req, S::emit_reply).bytes(),
         nullptr,
         [](const CastOutcome& out, ScriptedHost& h) {
             // The guest receives the bare text, 9 bytes here, without an envelope; price and
             // model name stay in the receipt.
             EXPECT_EQ(as_string(*out.result), "delegated");
             ASSERT_EQ(out.receipt.delegations.size(), 1u);
             const DelegationEntry& d = out.receipt.delegations[0];
             EXPECT_EQ(d.agent, "CLAUDE");
             EXPECT_EQ(d.prompt_bytes, 4u);
             EXPECT_EQ(d.reply_bytes, 9u);
             // The flat charge per delegation. The host named no price, so nothing is added and
             // `host_priced` stays false.
             EXPECT_EQ(d.glint, 10'000u);
             EXPECT_FALSE(d.host_priced);
             EXPECT_EQ(d.intent, (Intent{Tier::Best, Effort::High}));
             EXPECT_EQ(h.delegated.size(), 1u);
             expect_spent(out);
         }},
        {"host price added", [](Grant& g, ScriptedHost& h) {
             g.agents = {"claude"};
             h.on_delegate = [](const DelegateRequest&) { return Delegation{"x", 250, "model-a"}; };
         },
         S{}.call(S::delegate, req).bytes(), nullptr,
         [](const CastOutcome& out, ScriptedHost&) {
             const DelegationEntry& d = out.receipt.delegations[0];
             // 10,000 flat plus the host's 250.
             EXPECT_EQ(d.glint, 10'250u);
             EXPECT_TRUE(d.host_priced);
             EXPECT_EQ(d.served_by, "model-a");
             expect_spent(out);
         }},
        {"second delegation over budget even when malformed", agents,
         S{}.call(S::delegate, req).call(S::delegate, Bytes{0xff}).bytes(), "delegation budget exhausted (1 allowed)",
         nullptr},
        {"an intent tier of 3 is malformed", agents, S{}.call(S::delegate, Bytes{1, 'a', 0, 1, 3, 0}).bytes(),
         "guest violated the ABI: bad delegate request: malformed envelope", nullptr},
        {"host error keeps per_delegation charged", [](Grant& g, ScriptedHost& h) {
             g.agents = {"claude"};
             h.on_delegate = [](const DelegateRequest&) { return std::unexpected(std::string{"agent-missing: claude"}); };
         },
         S{}.call(S::delegate, req).bytes(), "host error: agent-missing: claude",
         [](const CastOutcome& out, ScriptedHost&) {
             // As with a failed fetch, the flat charge stays but no entry records it, so the next
             // line passes the 10,000 as `extra`.
             EXPECT_TRUE(out.receipt.delegations.empty());
             expect_spent(out, 10'000);
         }},
        {"an empty reply still calls alloc", [](Grant& g, ScriptedHost& h) {
             g.agents = {"claude"};
             // Empty text and neither a price nor a model name: the smallest answer a host can
             // give.
             h.on_delegate = [](const DelegateRequest&) { return Delegation{"", std::nullopt, std::nullopt}; };
         },
         S{}.call(S::delegate, req, S::emit_result).bytes(), nullptr,
         [](const CastOutcome& out, ScriptedHost&) {
             // `emit_result` emits the raw 64-bit word the host function returned, not the reply
             // it points to, so eight bytes are expected even though the reply is empty.
             ASSERT_EQ(out.result->size(), 8u);
             std::uint64_t w = 0;
             // Rebuilds the word from its little-endian bytes, lowest first. The widening to 64
             // bits comes before the shift; shifting a promoted int by 32 or more would be
             // undefined.
             for (int i = 0; i < 8; ++i) w |= std::uint64_t{(*out.result)[i]} << (8 * i);
             EXPECT_EQ(reply_length(static_cast<std::int64_t>(w)), 0u);
             // An address above zero shows that the guest's allocator was asked although there was
             // nothing to copy; a shortcut for empty replies would leave no such address.
             EXPECT_GT(reply_address(static_cast<std::int64_t>(w)), 0);
         }},
        {"alloc returning -8 for the reply", agents, S{}.next_alloc_returns(-8).call(S::delegate, req).bytes(),
         "guest violated the ABI: guest allocator returned -8", nullptr},
    };
    run_rows(rows);
}

// Follows a model stream from opening to its end. Opening charges for the call and the prompt,
// each next() returns one non-empty chunk, and the receipt entry tells how the stream ended and
// what it cost.
TEST_F(HostFunctionsTest, llm_open_and_next) {
    // Prompt and system text both count towards `prompt_bytes`: 6 for "prompt" and 3 for "sys"
    // make the 9 expected below.
    const Bytes open_req = encode_envelope(LlmRequest{"prompt", std::string("sys"), std::nullopt, std::nullopt});
    auto asked = std::make_shared<int>(0);  // how often the last opened stream was asked for more
    // Makes a `setup` whose host answers an open with a stream that plays back `answers`. The
    // default payload limit equals the 2,097,152 bytes seen in the fetch errors; the row that
    // crosses the limit passes 64 instead.
    auto model = [&](std::vector<LlmStream::Next> answers, std::uint64_t max_payload = 2'097'152) {
        return [asked, answers, max_payload](Grant& g, ScriptedHost& h) {
            // The default grant allows no model call at all, as the first row shows, so the rows
            // that open a stream have to raise this.
            g.max_llm_calls = 2;
            g.max_payload_bytes = max_payload;
            // Holds its own copy of `answers` and shares the counter. The host outlives the setup
            // that installed this function, so references to the setup's captures could dangle.
            h.on_llm = [asked, answers](const LlmRequest&) -> CastHost::Answer<std::unique_ptr<LlmStream>> {
                *asked = 0;
                return std::unique_ptr<LlmStream>(std::make_unique<ListStream>(answers, "model-z", asked));
            };
        };
    };
    using Next = LlmStream::Next;
    // Stream ids count from 0, so after one open the id 1 is already unknown, and -1 is refused in
    // the same way. An error from the stream itself is reported with the host's text, like an
    // error from opening it.
    const std::vector<Row> rows = {
        {"default grant allows no model call", nullptr, S{}.call(S::llm_open, open_req).bytes(),
         "llm call budget exhausted (0 allowed)", nullptr},
        {"empty chunks are skipped, then the end", model({Next{LlmChunk{"", 5}}, Next{LlmChunk{"", {}}}, Next{LlmChunk{"abc", {}}}}),
         S{}.call(S::llm_open, open_req, S::emit_result).next(0).next(0).next(0).bytes(), nullptr,
         [&](const CastOutcome& out, ScriptedHost&) {
             // The open emits its result, stream id 0, as four zero bytes. The first next() passes
             // over two empty chunks and emits "abc"; the two after it find the end and add
             // nothing.
             EXPECT_EQ(*out.result, (Bytes{0, 0, 0, 0, 'a', 'b', 'c'}));
             ASSERT_EQ(out.receipt.llm.size(), 1u);
             const LlmEntry& e = out.receipt.llm[0];
             EXPECT_EQ(e.prompt_bytes, 9u);
             // Skipped chunks leave no trace in the counts: three came from the host, one reached
             // the guest.
             EXPECT_EQ(e.chunks, 1u);
             EXPECT_EQ(e.reply_bytes, 3u);
             EXPECT_FALSE(e.early_stopped);
             EXPECT_FALSE(e.host_priced);  // the priced chunk was empty and skipped
             // 1,000 for the call, 25,000 for the prompt and 100,000 for the reply. The 5 named by
             // the first, empty chunk does not appear.
             EXPECT_EQ(e.glint, 1'000u + 25'000u + 100'000u);
             EXPECT_EQ(e.served_by, "model-z");
             EXPECT_EQ(*asked, 4);  // three chunks and the end; the third next() never asked
             expect_spent(out);
         }},
        {"a stream left open is early-stopped", model({Next{LlmChunk{"a", 7}}}),
         S{}.call(S::llm_open, open_req).next(0).bytes(), nullptr,
         [](const CastOutcome& out, ScriptedHost&) {
             ASSERT_EQ(out.receipt.llm.size(), 1u);
             const LlmEntry& e = out.receipt.llm[0];
             // The guest took one chunk and finished without asking for the end, so the stream
             // counts as stopped early and still gets its receipt entry.
             EXPECT_TRUE(e.early_stopped);
             EXPECT_TRUE(e.host_priced);
             // 26,000 charged at opening plus the 7 named by the chunk, which replaces the 100,000
             // that an unpriced reply costs in the row above.
             EXPECT_EQ(e.glint, 26'000u + 7u);
         }},
        {"id -1", model({}), S{}.call(S::llm_open, open_req).next(-1).bytes(),
         "guest violated the ABI: no llm stream with id -1", nullptr},
        {"id equal to the number of calls", model({}), S{}.call(S::llm_open, open_req).next(1).bytes(),
         "guest violated the ABI: no llm stream with id 1", nullptr},
        {"crossing the payload limit fails after the charge",
         model({Next{LlmChunk{std::string(40, 'a'), {}}}, Next{LlmChunk{std::string(40, 'b'), {}}}}, 64),
         S{}.call(S::llm_open, Bytes{0, 0, 0, 0}).next(0, S::none).next(0, S::none).bytes(), "payload exceeds 64 bytes",
         [](const CastOutcome& out, ScriptedHost&) {
             ASSERT_EQ(out.receipt.llm.size(), 1u);
             const LlmEntry& e = out.receipt.llm[0];
             // The second chunk brings the total to 80 bytes against a limit of 64. It is counted
             // and charged before the limit ends the cast, because the host has already produced
             // it.
             EXPECT_EQ(e.chunks, 2u);
             EXPECT_EQ(e.reply_bytes, 80u);
             // The request has an empty prompt, so the 25,000 for a prompt is absent: 1,000 for
             // the call and 200,000 for the two chunks.
             EXPECT_EQ(e.glint, 1'000u + 200'000u);
         }},
        {"a stream error is the host's", model({Next{std::string{"model fell over"}}}),
         S{}.call(S::llm_open, open_req).next(0).bytes(), "host error: model fell over", nullptr},
        {"the host refusing to open", [](Grant& g, ScriptedHost&) { g.max_llm_calls = 1; },
         S{}.call(S::llm_open, open_req).bytes(), "host error: no model here",
         [](const CastOutcome& out, ScriptedHost&) { expect_spent(out, 1'000 + 25'000); }},
        {"malformed request", [](Grant& g, ScriptedHost&) { g.max_llm_calls = 1; }, S{}.call(S::llm_open, Bytes{5}).bytes(),
         "guest violated the ABI: bad llm request: malformed envelope", nullptr},
    };
    run_rows(rows);
}

// A host object that throws outside the guarded host call: nothing may unwind through the interpreter.
class ThrowingServedBy final : public LlmStream {
public:
    // Picks which exception `served_by` throws, so one class serves both passes of the test.
    explicit ThrowingServedBy(bool out_of_memory) : m_out_of_memory{out_of_memory} {}
    // A stream that is over at once; the test is about the naming call, not about chunks.
    Next next() override { return End{}; }
    std::optional<std::string> served_by() override {
        // Thrown apart from the other case because std::bad_alloc is no std::runtime_error: a
        // handler written for the latter alone would let it through.
        if (m_out_of_memory) throw std::bad_alloc{};
        throw std::runtime_error("served_by failed");
    }

private:
    bool m_out_of_memory;
};

// Opening succeeds and the exception comes from asking the new stream who serves it. It must end
// the cast as HostPanicked under the name of the host function that was running, with the receipt
// intact.
TEST_F(HostFunctionsTest, a_host_function_that_throws_ends_the_cast_as_its_panic) {
    const Bytes open_req = encode_envelope(LlmRequest{"prompt", std::nullopt, std::nullopt, std::nullopt});
    for (const bool out_of_memory : {false, true}) {
        SCOPED_TRACE(out_of_memory ? "std::bad_alloc" : "std::runtime_error");
        auto host = std::make_shared<ScriptedHost>();
        host->on_llm = [out_of_memory](const LlmRequest&) -> CastHost::Answer<std::unique_ptr<LlmStream>> {
            // The open returns a proper stream, so the failure cannot be taken for a host that
            // refused to open one.
            return std::unique_ptr<LlmStream>(std::make_unique<ThrowingServedBy>(out_of_memory));
        };
        Grant g = default_grant();
        g.max_llm_calls = 1;
        const CastOutcome out =
            cast(bind_or_die(rt, g, host), forwarder, S{}.call(S::llm_open, open_req).bytes(), mode::Live{});
        // Must hold before the next line, since calling error() on a result that has a value is
        // undefined.
        ASSERT_FALSE(out.result);
        // Checked beside the text so that an error of another kind with similar wording would not
        // pass.
        EXPECT_EQ(out.result.error().kind(), ErrorKind::HostPanicked);
        EXPECT_EQ(error_text(out), "host implementation panicked during llm_open");
        expect_spent(out, 1'000 + 25'000);  // the receipt still accounts for the open that was charged
    }
}

// An invocation reserves its glint_max, then keeps the host's actual cost and refunds the rest.
// There is no flat fee: the rows that succeed or are refused by the host balance with no `extra`.
TEST_F(HostFunctionsTest, invoke) {
    // Grants "Act" once and answers with the given cost. Rows pick the cost relative to the 500
    // reserved by `req`: 120 lies below it and 600 above it.
    auto action = [](std::uint64_t cost) {
        return [cost](Grant& g, ScriptedHost& h) {
            g.actions = {"Act"};
            g.max_invocations = 1;
            h.on_invoke = [cost](const InvokeRequest&) { return InvokeResponse{to_bytes("out"), cost}; };
        };
    };
    const Bytes req = encode_envelope(InvokeRequest{"Act", to_bytes("in"), 500});
    const std::vector<Row> rows = {
        {"default grant allows none", nullptr, S{}.call(S::invoke, req).bytes(), "invocation budget exhausted (0 allowed)",
         nullptr},
        {"actions compare case-sensitively", action(0), S{}.call(S::invoke, encode_envelope(InvokeRequest{"act", {}, 1})).bytes(),
         "action not in this ornavel's grant: act", nullptr},
        {"cost below the reservation refunds the rest", action(120), S{}.call(S::invoke, req, S::emit_reply).bytes(), nullptr,
         [](const CastOutcome& out, ScriptedHost&) {
             EXPECT_EQ(as_string(*out.result), "out");
             ASSERT_EQ(out.receipt.invocations.size(), 1u);
             const InvocationEntry& e = out.receipt.invocations[0];
             EXPECT_EQ(e.glint_max, 500u);
             // The settled cost; 500 - 120 = 380 was given back, while `glint_max` above still
             // shows what was reserved.
             EXPECT_EQ(e.glint, 120u);
             // Hash of the output bytes alone, not of an envelope that holds them.
             EXPECT_EQ(e.output_hash, sha256_hex("out"));
             expect_spent(out);
         }},
        {"cost above the reservation keeps it", action(600), S{}.call(S::invoke, req).bytes(),
         "invocation cost 600 against a reserved glint_max of 500",
         [](const CastOutcome& out, ScriptedHost&) {
             // The cost of 600 fails the cast, yet the entry is written and capped at the
             // reservation, so the guest is not billed beyond the glint_max it declared.
             EXPECT_EQ(out.receipt.invocations[0].glint, 500u);
             expect_spent(out);
         }},
        {"host error refunds the reservation", [](Grant& g, ScriptedHost& h) {
             g.actions = {"Act"};
             g.max_invocations = 1;
             // The action produced nothing, so the whole 500 goes back and the receipt balances
             // without an `extra`, unlike a failed fetch or delegation.
             h.on_invoke = [](const InvokeRequest&) { return std::unexpected(std::string{"nope"}); };
         },
         S{}.call(S::invoke, req).bytes(), "host error: nope", [](const CastOutcome& out, ScriptedHost&) { expect_spent(out); }},
    };
    run_rows(rows);
}

// Emitted and logged bytes are priced per started KiB of their running total, not per call: 600
// bytes cost 100, and 600 more bring the total to 1,200 and the price to 200. Priced singly, 1,024
// bytes and then 1 would cost the same, so the first row's equality with one large emit is only
// half the proof; the totals in the log row repeat it.
TEST_F(HostFunctionsTest, emit_and_log) {
    const std::string k600(600, 'e');
    // `bytes` of 'e' emitted, or (raw emits from guest memory) just that the charge came out right.
    auto emits = [](std::uint64_t glint, std::optional<std::size_t> bytes) {
        // The optional is empty for rows that emit straight from guest memory, whose contents the
        // test does not state; there the hash is left unchecked.
        return [glint, bytes](const CastOutcome& out, ScriptedHost&) {
            EXPECT_EQ(out.receipt.glint_emitted, glint);
            if (bytes) {
                // The receipt's hash covers the emitted bytes joined together, so two emits of 600
                // hash like one string of 1,200.
                EXPECT_EQ(out.receipt.output_hash, sha256_hex(std::string(*bytes, 'e')));
            }
            expect_spent(out);
        };
    };
    // The payload limit holds for the sum of the emits: after 600 bytes, 401 more exceed 1,000 and
    // fail with just the first 100 glint charged, while 400 more fit exactly. The log budget works
    // alike, and since an empty line needs no room it passes a budget of 0.
    const std::vector<Row> rows = {
        {"two emits of 600 cost what one of 1,200 does", nullptr, S{}.call(S::emit, k600).call(S::emit, k600).bytes(), nullptr,
         emits(200, 1'200)},
        {"1,024 then 1 byte starts a second KiB", nullptr,
         S{}.call(S::emit, std::string(1'024, 'e')).call(S::emit, std::string("e")).bytes(), nullptr, emits(200, 1'025)},
        {"past the payload limit fails before any charge", [](Grant& g, ScriptedHost&) { g.max_payload_bytes = 1'000; },
         S{}.call(S::emit, k600).raw(S::emit, 0, 401).bytes(), "payload exceeds 1000 bytes", emits(100, 600)},
        {"exactly the room left passes", [](Grant& g, ScriptedHost&) { g.max_payload_bytes = 1'000; },
         S{}.call(S::emit, k600).raw(S::emit, 0, 400).bytes(), nullptr, emits(100, std::nullopt)},
        {"a non-empty line under the default grant", nullptr, S{}.call(S::log, std::string("x")).bytes(),
         "log budget exhausted (0 bytes allowed)", nullptr},
        {"an empty line passes, costs nothing and reaches the host", nullptr, S{}.call(S::log, std::string()).bytes(), nullptr,
         [](const CastOutcome& out, ScriptedHost& h) {
             ASSERT_EQ(h.logged.size(), 1u);
             EXPECT_TRUE(h.logged[0].bytes.empty());
             // The host receives the fuel burnt so far with each line; the guest has run some code
             // by then, so zero would mean that the count was not passed on.
             EXPECT_GT(h.logged[0].at_fuel, 0u);
             // An empty line still counts as a line, although it adds no bytes and no glint.
             EXPECT_EQ(out.receipt.logs, 1u);
             EXPECT_EQ(out.receipt.glint_logged, 0u);
         }},
        {"log lines priced on their running total", [](Grant& g, ScriptedHost&) { g.max_log_bytes = 1'200; },
         S{}.call(S::log, k600).call(S::log, k600).bytes(), nullptr,
         [](const CastOutcome& out, ScriptedHost& h) {
             // Both lines together fill the log budget of 1,200 exactly, so reaching it is
             // allowed.
             EXPECT_EQ(out.receipt.log_bytes, 1'200u);
             EXPECT_EQ(out.receipt.glint_logged, 200u);
             EXPECT_EQ(h.logged.size(), 2u);
             // Fuel used cannot shrink during a cast, so a later line must not carry a smaller
             // count than an earlier one. Equality is accepted.
             EXPECT_LE(h.logged[0].at_fuel, h.logged[1].at_fuel);
         }},
        {"request exactly the payload limit", [](Grant& g, ScriptedHost&) { g.max_payload_bytes = 1'000; },
         S{}.raw(S::emit, 0, 1'000).bytes(), nullptr, nullptr},
        {"one byte more", [](Grant& g, ScriptedHost&) { g.max_payload_bytes = 1'000; }, S{}.raw(S::emit, 0, 1'001).bytes(),
         "payload exceeds 1000 bytes", nullptr},
    };
    run_rows(rows);
}

// The seed needs its own grant, and the host is asked for it once per cast; later reads repeat the
// first answer, so a guest cannot see two different seeds in one run.
TEST_F(HostFunctionsTest, seed) {
    // These values must match what ScriptedHost answers by default, since the row that reads the
    // seed installs no `on_seed` of its own.
    const Bytes seed_bytes = encode_envelope(Seed{1'700'000'000'000, 42});
    // `get_seed` makes the guest emit the seed it was given, so two reads should produce the same
    // envelope twice in a row.
    Bytes twice = seed_bytes;
    twice.insert(twice.end(), seed_bytes.begin(), seed_bytes.end());
    const std::vector<Row> rows = {
        {"not granted", nullptr, S{}.get_seed().bytes(), "the seed capability is not in this ornavel's grant", nullptr},
        {"read once, the same values twice", [](Grant& g, ScriptedHost&) { g.seed = true; }, S{}.get_seed().get_seed().bytes(),
         nullptr,
         [&](const CastOutcome& out, ScriptedHost& h) {
             // Equal bytes alone would not prove this, because the scripted host could give the
             // same answer twice; the counter shows that it was asked once.
             EXPECT_EQ(h.seeds, 1);
             EXPECT_EQ(*out.result, twice);
         }},
        {"a host error", [](Grant& g, ScriptedHost& h) {
             g.seed = true;
             // Reports the failure with the host's own text, as the fetch and delegation rows do
             // for theirs.
             h.on_seed = [] { return std::unexpected(std::string{"no entropy"}); };
         },
         S{}.get_seed().bytes(), "host error: no entropy", nullptr},
    };
    run_rows(rows);
}

}  // namespace
}  // namespace ornavel
