/*
 * Turns a cast receipt into two forms from one set of field lists: the tagged text that gets
 * signed, and a JSON value. A fields() overload per record passes names and values to a visitor;
 * TextFields writes them at once through JsonText, ValueFields stores them in a nlohmann object,
 * and both recurse into nested records, optionals and lists. A field added to a fields() overload
 * therefore shows up in both forms and changes the signed bytes. Sealing sets the signer, encodes,
 * signs, and then stores the signature.
 */
#include "ornavel/src/evidence/receipt.h"

#include <nlohmann/json.hpp>

#include "ornavel/src/evidence/json_text.h"
#include "ornavel/src/runtime/sha256_hex.h"

namespace ornavel {

namespace {

struct SecsNanos {
    std::uint64_t secs;
    std::uint32_t nanos;
};

// Splits a nanosecond count into whole seconds and the rest, so nanos stays below 1,000,000,000:
// 1500 ms gives 1 and 500,000,000. A negative duration counts as zero, since the cast to unsigned
// would otherwise make it huge.
SecsNanos split_duration(Duration d) {
    const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// ---- the fields, once --------------------------------------------------------------------------------
// Each record names its fields in declaration order. The canonical text writes them in that order; the
// value form keys them (its objects keep their keys sorted). An empty optional is left out, and so is a
// list marked `if_any` while it is empty.

template <typename T>
struct IfAny {
    // A reference, not a copy: the wrapper must not outlive the receipt's vector. Here it is a
    // temporary that lasts for one f(...) call.
    const std::vector<T>& items;
};
template <typename T>
IfAny<T> if_any(const std::vector<T>& items) {
    return {items};
}

template <typename F>
void fields(const SecsNanos& d, F& f) {
    f("secs", d.secs);
    f("nanos", d.nanos);
}

template <typename F>
void fields(const Intent& i, F& f) {
    f("tier", tier_name(i.tier));
    f("effort", effort_name(i.effort));
}

template <typename F>
void fields(const GlintSchedule& s, F& f) {
    f("per_cast", s.per_cast);
    f("per_million_fuel", s.per_million_fuel);
    f("per_effect_ms", s.per_effect_ms);
    f("per_fetch", s.per_fetch);
    f("per_egress_kib", s.per_egress_kib);
    f("per_delegation", s.per_delegation);
    f("per_llm_call", s.per_llm_call);
    f("per_llm_input_kib", s.per_llm_input_kib);
    f("per_llm_kib", s.per_llm_kib);
}

template <typename F>
void fields(const EgressEntry& e, F& f) {
    f("host", e.host);
    f("bytes_out", e.bytes_out);
    f("bytes_in", e.bytes_in);
    f("glint", e.glint);
    f("host_priced", e.host_priced);
    f("pinned", e.pinned);
    f("elapsed_us", e.elapsed_us);
}

template <typename F>
void fields(const DelegationEntry& e, F& f) {
    f("agent", e.agent);
    f("prompt_bytes", e.prompt_bytes);
    f("reply_bytes", e.reply_bytes);
    f("glint", e.glint);
    f("host_priced", e.host_priced);
    f("intent", e.intent);
    f("served_by", e.served_by);
    f("elapsed_us", e.elapsed_us);
}

template <typename F>
void fields(const LlmEntry& e, F& f) {
    f("prompt_bytes", e.prompt_bytes);
    f("chunks", e.chunks);
    f("reply_bytes", e.reply_bytes);
    f("early_stopped", e.early_stopped);
    f("glint", e.glint);
    f("host_priced", e.host_priced);
    f("intent", e.intent);
    f("served_by", e.served_by);
    f("elapsed_us", e.elapsed_us);
}

template <typename F>
void fields(const InvocationEntry& e, F& f) {
    f("action", e.action);
    f("glint_max", e.glint_max);
    f("glint", e.glint);
    f("output_hash", e.output_hash);
    f("elapsed_us", e.elapsed_us);
}

template <typename F>
void fields(const PriceEntry& e, F& f) {
    f("host", e.host);
    f("max", e.max);
    f("actual", e.actual);
}

// Every field but the signature, which signs the canonical text and so is never part of it.
template <typename F>
void fields(const CastReceipt& r, F& f) {
    f("artifact", r.artifact);
    f("glint_granted", r.glint_granted);
    f("glint_spent", r.glint_spent);
    f("glint_occupancy", r.glint_occupancy);
    f("fuel_used", r.fuel_used);
    // The split pair is itself a record, so it comes out as a nested object with secs and nanos.
    f("duration", split_duration(r.duration));
    f("effect_time", split_duration(r.effect_time));
    f("egress", r.egress);
    f("delegations", r.delegations);
    f("llm", r.llm);
    f("emits", r.emits);
    f("output_hash", r.output_hash);
    f("glint_emitted", r.glint_emitted);
    f("logs", r.logs);
    f("log_bytes", r.log_bytes);
    f("glint_logged", r.glint_logged);
    f("invocations", r.invocations);
    f("developer_priced", r.developer_priced);
    f("schedule", r.schedule);
    // An empty list here drops the key, whereas the plain vectors above, such as egress, are
    // written as [] when empty.
    f("evidence", if_any(r.evidence));
    f("required_evidence", if_any(r.required_evidence));
    f("signer", r.signer);
}

// Overload resolution prefers the two more specialised templates below for optionals and IfAny;
// other types, plain empty vectors included, count as present.
template <typename T>
bool present(const T&) {
    return true;
}
template <typename T>
bool present(const std::optional<T>& v) {
    return v.has_value();
}
template <typename T>
bool present(const IfAny<T>& v) {
    return !v.items.empty();
}

// ---- canonical text, declaration order -------------------------------------------------------------------

struct TextFields {
    JsonText& w;

    template <typename V>
    void operator()(std::string_view key, const V& v) {
        // This test has to come before the key is written: a key without a value would break the
        // JSON and leave the writer waiting for one.
        if (!present(v)) return;
        w.key(key);
        put(v);
    }

    void put(bool b) { w.value(b); }
    void put(std::uint64_t n) { w.value(n); }
    // Widened explicitly because a 32-bit argument would be ambiguous between JsonText's uint64
    // and bool overloads.
    void put(std::uint32_t n) { w.value(std::uint64_t{n}); }
    void put(std::string_view s) { w.value(s); }
    void put(const std::string& s) { w.value(std::string_view{s}); }
    void put(Evidence e) { w.value(evidence_json_name(e)); }
    template <typename T>
    void put(const std::optional<T>& v) {
        // Relies on operator() having already skipped empty optionals; dereferencing one here
        // would be undefined.
        put(*v);
    }
    template <typename T>
    void put(const IfAny<T>& v) {
        put(v.items);
    }
    template <typename T>
    void put(const std::vector<T>& items) {
        w.begin_array();
        for (const auto& item : items) put(item);
        w.end_array();
    }
    // Catches types with no closer overload and treats them as records, so a new record type needs
    // its own fields() overload. Passing *this as the visitor makes nested records recurse through
    // the same writer.
    template <typename T>
    void put(const T& record) {
        w.begin_object();
        fields(record, *this);
        w.end_object();
    }
};

// ---- value form, maps ----------------------------------------------------------------------------------

nlohmann::json value_of(bool b) { return b; }
nlohmann::json value_of(std::uint64_t n) { return n; }
nlohmann::json value_of(std::uint32_t n) { return n; }
nlohmann::json value_of(std::string_view s) { return std::string(s); }
nlohmann::json value_of(const std::string& s) { return s; }
nlohmann::json value_of(Evidence e) { return std::string(evidence_json_name(e)); }
// These templates are declared before ValueFields because its operator() finds them by ordinary
// lookup. Argument-dependent lookup on something like std::optional<std::string> searches
// namespace std and would miss them.
template <typename T>
nlohmann::json value_of(const std::optional<T>& v);
template <typename T>
nlohmann::json value_of(const IfAny<T>& v);
template <typename T>
nlohmann::json value_of(const std::vector<T>& items);
template <typename T>
nlohmann::json value_of(const T& record);

struct ValueFields {
    nlohmann::json& j;

    template <typename V>
    void operator()(std::string_view key, const V& v) {
        if (present(v)) j[std::string(key)] = value_of(v);
    }
};

template <typename T>
nlohmann::json value_of(const std::optional<T>& v) {
    return value_of(*v);
}
template <typename T>
nlohmann::json value_of(const IfAny<T>& v) {
    return value_of(v.items);
}
template <typename T>
nlohmann::json value_of(const std::vector<T>& items) {
    // Starting from an explicit array makes an empty list [] rather than null.
    nlohmann::json a = nlohmann::json::array();
    for (const auto& item : items) a.push_back(value_of(item));
    return a;
}
template <typename T>
nlohmann::json value_of(const T& record) {
    nlohmann::json j = nlohmann::json::object();
    ValueFields f{j};
    fields(record, f);
    return j;
}

}  // namespace

std::string_view tier_name(Tier t) {
    switch (t) {
        case Tier::Fast: return "fast";
        case Tier::Balanced: return "balanced";
        case Tier::Best: return "best";
    }
    return "best";
}

std::string_view effort_name(Effort e) {
    switch (e) {
        case Effort::Low: return "low";
        case Effort::Medium: return "medium";
        case Effort::High: return "high";
    }
    return "high";
}

std::string encode_receipt(const CastReceipt& r) {
    JsonText w;
    // The tag goes straight into the buffer, bypassing the writer's comma state, so the object
    // that follows still opens without a comma.
    w.out() = receipt_tag_line;
    TextFields{w}.put(r);
    return std::move(w.out());
}

// The order matters: the signer key is set before encoding so that the signature covers it, and
// the old signature is cleared first so that none survives a failed signing.
void seal_receipt(CastReceipt& receipt, const ReceiptSigner& signer) {
    receipt.signer = lower_hex(signer.public_key());
    receipt.signature.reset();
    const std::string text = encode_receipt(receipt);
    auto sig = signer.sign(std::span{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    if (sig) {
        receipt.signature = lower_hex(*sig);
    } else {
        receipt.signer.reset();  // an unsigned receipt must not claim a signer
    }
}

nlohmann::json intent_to_json(const Intent& i) { return value_of(i); }

nlohmann::json schedule_to_json(const GlintSchedule& s) { return value_of(s); }

nlohmann::json receipt_to_json(const CastReceipt& r) {
    nlohmann::json j = value_of(r);
    // Added by hand because fields() leaves the signature out for the sake of the signed text.
    if (r.signature) j["signature"] = *r.signature;
    return j;
}

}  // namespace ornavel
