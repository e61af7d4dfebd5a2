/*
 * Supplies what a cast test needs, from the compiled guest to the host that answers it. A test
 * usually takes a runtime from runtime_or_die, hands it with a guest name to artifact_or_die, and
 * joins it to a Grant and a ScriptedHost in bind_or_die. Script writes the bytes that tell the
 * forwarder guest which host functions to call, and ScriptedHost records most of the requests that
 * come out, so a test can compare the two ends. ListStream plays the model reply that on_llm may
 * return.
 */
#pragma once
// Shared by the cast, host-function and replay tests: guest loading, a scripted host, and the input
// builder for the forwarder guest (see guests/forwarder.c for the operations).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ornavel/src/runtime/cast.h"

namespace ornavel::testing {

// A file that can't be opened gives empty Bytes and no error here, because the iterator meets the
// end at once. A wrong guest name therefore surfaces in whatever load_artifact makes of an empty
// module.
inline Bytes guest_bytes(const std::string& name) {
    std::ifstream in{std::string{ORNAVEL_GUEST_DIR} + "/" + name + ".wasm", std::ios::binary};
    return Bytes{std::istreambuf_iterator<char>{in}, {}};
}

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Answers from settable functions and remembers what it was asked.
class ScriptedHost final : public CastHost {
public:
    // Each on_ function has a working default, so a test replaces just the answers it cares about.
    // Assign a callable and not nullptr: calling an empty std::function throws
    // std::bad_function_call.
    std::function<Answer<FetchResponse>(const FetchRequest&)> on_fetch = [](const FetchRequest&) {
        return FetchResponse{200, {}, to_bytes("ok"), std::nullopt};
    };
    std::function<Answer<Delegation>(const DelegateRequest&)> on_delegate = [](const DelegateRequest&) {
        return Delegation{"delegated", std::nullopt, std::nullopt};
    };
    std::function<Answer<InvokeResponse>(const InvokeRequest&)> on_invoke = [](const InvokeRequest&) {
        return InvokeResponse{to_bytes("out"), 0};
    };
    // Refuses by default, so a test that wants a model reply has to set this, for instance to
    // return a ListStream.
    std::function<Answer<std::unique_ptr<LlmStream>>(const LlmRequest&)> on_llm = [](const LlmRequest&) {
        return std::unexpected(std::string{"no model here"});
    };
    std::function<void(std::span<const std::uint8_t>)> on_emit = [](std::span<const std::uint8_t>) {};
    // A constant answer, so repeated runs of a guest see the same seed unless the test changes it.
    std::function<Answer<Seed>()> on_seed = [] { return Seed{1'700'000'000'000, 42}; };

    std::vector<FetchRequest> fetched;
    // Entry i belongs to fetched[i]. The addresses are copied because the span passed to fetch is
    // just a view of the caller's storage.
    std::vector<std::vector<IpAddress>> fetched_pinned;
    std::vector<DelegateRequest> delegated;
    std::vector<InvokeRequest> invoked;
    std::vector<LogRecord> logged;
    int seeds = 0;

    Answer<FetchResponse> fetch(const FetchRequest& r, std::span<const IpAddress> pinned) override {
        // The request is stored before the scripted answer runs, here and in delegate and invoke,
        // so a call that is answered with an error or an exception still shows up in the record.
        fetched.push_back(r);
        fetched_pinned.emplace_back(pinned.begin(), pinned.end());
        return on_fetch(r);
    }
    Answer<Delegation> delegate(const DelegateRequest& r) override {
        delegated.push_back(r);
        return on_delegate(r);
    }
    Answer<InvokeResponse> invoke(const InvokeRequest& r) override {
        invoked.push_back(r);
        return on_invoke(r);
    }
    Answer<std::unique_ptr<LlmStream>> llm(const LlmRequest& r) override { return on_llm(r); }
    void emit(std::span<const std::uint8_t> b) override { on_emit(b); }
    void log(const LogRecord& r) override { logged.push_back(r); }
    Answer<Seed> seed() override {
        ++seeds;
        return on_seed();
    }
};

// A model reply from a fixed list of answers.
class ListStream final : public LlmStream {
public:
    // The default argument is evaluated anew for each construction, so streams don't share a
    // counter by accident. To read the count after the stream is gone, keep a copy of the pointer
    // or pass one in.
    explicit ListStream(std::vector<Next> answers, std::optional<std::string> served = std::nullopt,
                        std::shared_ptr<int> asked = std::make_shared<int>(0))
        : asked{std::move(asked)}, m_answers{std::move(answers)}, m_served{std::move(served)} {}
    Next next() override {
        // Counted before the end test, so the call that gets End counts too: a list of two answers
        // read to its end leaves 3 here. Further calls go on returning End.
        ++*asked;
        if (m_at == m_answers.size()) return End{};
        return m_answers[m_at++];
    }
    std::optional<std::string> served_by() override { return m_served; }
    std::shared_ptr<int> asked;  // outlives the stream, which the cast drops

private:
    std::vector<Next> m_answers;
    std::optional<std::string> m_served;
    std::size_t m_at = 0;
};

// Input for the forwarder guest.
class Script {
public:
    // These values go out as the first byte of each operation, so a change here needs the same
    // change in the guest.
    enum Code : std::uint8_t { fetch = 1, delegate = 2, llm_open = 3, llm_next = 4, price = 5, invoke = 6,
                               emit = 7, log = 8, seed = 9, grow = 16, trap = 17, spin = 18, alloc_returns = 19,
                               alloc_hook = 20 };
    // Single bits, to be combined with |: emit_reply | emit_result is 3.
    enum Flags : std::uint8_t { none = 0, emit_reply = 1, emit_result = 2, trap_on_failed_grow = 4 };

    // Layout: code, flags, a 0 that marks an inline payload, the length in four bytes, then the
    // payload. call(emit, "hi") appends 7, 0, 0, 2, 0, 0, 0, 'h', 'i'.
    Script& call(Code c, std::span<const std::uint8_t> payload, std::uint8_t flags = none) {
        op(c, flags);
        m_out.push_back(0);
        u32(static_cast<std::uint32_t>(payload.size()));
        m_out.insert(m_out.end(), payload.begin(), payload.end());
        return *this;
    }
    Script& call(Code c, std::string_view payload, std::uint8_t flags = none) {
        return call(c, std::span<const std::uint8_t>{reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}, flags);
    }
    // Writes a 1 where call writes a 0, then the pointer and length as given, with no payload
    // behind them. That lets a test name a range call can't express, such as a pointer of -1,
    // which goes out as four 0xff bytes.
    Script& raw(Code c, std::int32_t ptr, std::int32_t len, std::uint8_t flags = none) {
        op(c, flags);
        m_out.push_back(1);
        u32(static_cast<std::uint32_t>(ptr));
        u32(static_cast<std::uint32_t>(len));
        return *this;
    }
    Script& next(std::int32_t id, std::uint8_t flags = emit_reply) {
        op(llm_next, flags);
        u32(static_cast<std::uint32_t>(id));
        return *this;
    }
    Script& get_seed(std::uint8_t flags = emit_reply) {
        op(seed, flags);
        return *this;
    }
    Script& grow_pages(std::uint32_t pages, std::uint8_t flags = none) {
        op(grow, flags);
        u32(pages);
        return *this;
    }
    Script& do_trap() { return op(trap, none); }
    Script& do_spin() { return op(spin, none); }
    Script& next_alloc_returns(std::int32_t v) {
        op(alloc_returns, none);
        u32(static_cast<std::uint32_t>(v));
        return *this;
    }
    // Nests a finished script behind its byte length. With an inner script of just get_seed() this
    // appends 20, 0, 2, 0, 0, 0, 9, 1. The inner bytes are copied, so later additions to `inner`
    // have no effect here.
    Script& on_next_alloc(const Script& inner) {
        op(alloc_hook, none);
        u32(static_cast<std::uint32_t>(inner.m_out.size()));
        m_out.insert(m_out.end(), inner.m_out.begin(), inner.m_out.end());
        return *this;
    }
    const Bytes& bytes() const { return m_out; }

private:
    Script& op(Code c, std::uint8_t flags) {
        m_out.push_back(c);
        m_out.push_back(flags);
        return *this;
    }
    // Lowest byte first, the byte order of WebAssembly memory: 0x01020304 goes out as 04 03 02 01.
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) m_out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    Bytes m_out;
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void. A failure is therefore
// reported but the test runs on with a null pointer; artifact_or_die and bind_or_die likewise
// return a default-constructed object.
inline std::shared_ptr<Runtime> runtime_or_die(std::uint64_t max_memory = 33'554'432, std::uint32_t slots = 8,
                                               std::shared_ptr<Clock> clock = nullptr) {
    auto r = clock ? build_runtime(max_memory, slots, clock) : build_runtime(max_memory, slots);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : nullptr;
}

inline Artifact artifact_or_die(const Runtime& rt, const std::string& guest) {
    auto a = load_artifact(rt, guest_bytes(guest));
    EXPECT_TRUE(a) << guest << ": " << (a ? "" : a.error().text());
    return a ? *a : Artifact{};
}

inline Ornavel bind_or_die(std::shared_ptr<Runtime> rt, Grant g, std::shared_ptr<CastHost> host) {
    auto o = bind_grant(std::move(rt), std::move(g), std::move(host));
    EXPECT_TRUE(o) << (o ? "" : o.error().text());
    return o ? *o : Ornavel{};
}

inline std::string error_text(const CastOutcome& o) { return o.result ? std::string{"(success)"} : o.result.error().text(); }

inline std::string as_string(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What the receipt's effect time costs (its glint_occupancy, worked out anew): by the whole
// millisecond, on the runtime's clock. On the real clock a loaded machine can make even an emit
// last a millisecond or more.
inline std::uint64_t effect_time_glint(const CastReceipt& r) {
    // duration_cast drops the fraction, so 2.9 ms counts as 2 and anything under 1 ms costs
    // nothing.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.effect_time).count();
    return static_cast<std::uint64_t>(ms) * r.schedule.per_effect_ms;
}

}  // namespace ornavel::testing
