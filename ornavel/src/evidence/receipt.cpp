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

SecsNanos split_duration(Duration d) {
    const std::uint64_t ns = d.count() > 0 ? static_cast<std::uint64_t>(d.count()) : 0;
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// ---- canonical text, declaration order -------------------------------------------------------------------

void write(JsonText& w, Duration d) {
    const auto [secs, nanos] = split_duration(d);
    w.begin_object();
    w.key("secs"), w.value(secs);
    w.key("nanos"), w.value(std::uint64_t{nanos});
    w.end_object();
}

void write(JsonText& w, const Intent& i) {
    w.begin_object();
    w.key("tier"), w.value(tier_name(i.tier));
    w.key("effort"), w.value(effort_name(i.effort));
    w.end_object();
}

void write(JsonText& w, const GlintSchedule& s) {
    w.begin_object();
    w.key("per_cast"), w.value(s.per_cast);
    w.key("per_million_fuel"), w.value(s.per_million_fuel);
    w.key("per_effect_ms"), w.value(s.per_effect_ms);
    w.key("per_fetch"), w.value(s.per_fetch);
    w.key("per_egress_kib"), w.value(s.per_egress_kib);
    w.key("per_delegation"), w.value(s.per_delegation);
    w.key("per_llm_call"), w.value(s.per_llm_call);
    w.key("per_llm_input_kib"), w.value(s.per_llm_input_kib);
    w.key("per_llm_kib"), w.value(s.per_llm_kib);
    w.end_object();
}

void write(JsonText& w, const EgressEntry& e) {
    w.begin_object();
    w.key("host"), w.value(e.host);
    w.key("bytes_out"), w.value(e.bytes_out);
    w.key("bytes_in"), w.value(e.bytes_in);
    w.key("glint"), w.value(e.glint);
    w.key("host_priced"), w.value(e.host_priced);
    w.key("pinned"), w.value(e.pinned);
    w.key("elapsed_us"), w.value(e.elapsed_us);
    w.end_object();
}

void write_intent_and_server(JsonText& w, const std::optional<Intent>& intent,
                             const std::optional<std::string>& served_by) {
    if (intent) {
        w.key("intent");
        write(w, *intent);
    }
    if (served_by) w.key("served_by"), w.value(*served_by);
}

void write(JsonText& w, const DelegationEntry& e) {
    w.begin_object();
    w.key("agent"), w.value(e.agent);
    w.key("prompt_bytes"), w.value(e.prompt_bytes);
    w.key("reply_bytes"), w.value(e.reply_bytes);
    w.key("glint"), w.value(e.glint);
    w.key("host_priced"), w.value(e.host_priced);
    write_intent_and_server(w, e.intent, e.served_by);
    w.key("elapsed_us"), w.value(e.elapsed_us);
    w.end_object();
}

void write(JsonText& w, const LlmEntry& e) {
    w.begin_object();
    w.key("prompt_bytes"), w.value(e.prompt_bytes);
    w.key("chunks"), w.value(e.chunks);
    w.key("reply_bytes"), w.value(e.reply_bytes);
    w.key("early_stopped"), w.value(e.early_stopped);
    w.key("glint"), w.value(e.glint);
    w.key("host_priced"), w.value(e.host_priced);
    write_intent_and_server(w, e.intent, e.served_by);
    w.key("elapsed_us"), w.value(e.elapsed_us);
    w.end_object();
}

void write(JsonText& w, const InvocationEntry& e) {
    w.begin_object();
    w.key("action"), w.value(e.action);
    w.key("glint_max"), w.value(e.glint_max);
    w.key("glint"), w.value(e.glint);
    w.key("output_hash"), w.value(e.output_hash);
    w.key("elapsed_us"), w.value(e.elapsed_us);
    w.end_object();
}

void write(JsonText& w, const PriceEntry& e) {
    w.begin_object();
    w.key("host"), w.value(e.host);
    w.key("max"), w.value(e.max);
    w.key("actual"), w.value(e.actual);
    w.end_object();
}

void write(JsonText& w, Evidence e) { w.value(evidence_json_name(e)); }

template <typename T>
void write_list(JsonText& w, std::string_view key, const std::vector<T>& items) {
    w.key(key);
    w.begin_array();
    for (const auto& item : items) write(w, item);
    w.end_array();
}

// ---- value form, maps ----------------------------------------------------------------------------------

nlohmann::json to_json(Duration d) {
    const auto [secs, nanos] = split_duration(d);
    return {{"secs", secs}, {"nanos", nanos}};
}

void put_intent_and_server(nlohmann::json& j, const std::optional<Intent>& intent,
                           const std::optional<std::string>& served_by) {
    if (intent) j["intent"] = intent_to_json(*intent);
    if (served_by) j["served_by"] = *served_by;
}

nlohmann::json to_json(const EgressEntry& e) {
    return {{"host", e.host},       {"bytes_out", e.bytes_out},     {"bytes_in", e.bytes_in},
            {"glint", e.glint},     {"host_priced", e.host_priced}, {"pinned", e.pinned},
            {"elapsed_us", e.elapsed_us}};
}

nlohmann::json to_json(const DelegationEntry& e) {
    nlohmann::json j = {{"agent", e.agent}, {"prompt_bytes", e.prompt_bytes}, {"reply_bytes", e.reply_bytes},
                        {"glint", e.glint}, {"host_priced", e.host_priced},   {"elapsed_us", e.elapsed_us}};
    put_intent_and_server(j, e.intent, e.served_by);
    return j;
}

nlohmann::json to_json(const LlmEntry& e) {
    nlohmann::json j = {{"prompt_bytes", e.prompt_bytes}, {"chunks", e.chunks},
                        {"reply_bytes", e.reply_bytes},   {"early_stopped", e.early_stopped},
                        {"glint", e.glint},               {"host_priced", e.host_priced},
                        {"elapsed_us", e.elapsed_us}};
    put_intent_and_server(j, e.intent, e.served_by);
    return j;
}

nlohmann::json to_json(const InvocationEntry& e) {
    return {{"action", e.action}, {"glint_max", e.glint_max}, {"glint", e.glint},
            {"output_hash", e.output_hash}, {"elapsed_us", e.elapsed_us}};
}

nlohmann::json to_json(const PriceEntry& e) { return {{"host", e.host}, {"max", e.max}, {"actual", e.actual}}; }

nlohmann::json to_json(Evidence e) { return std::string(evidence_json_name(e)); }

template <typename T>
nlohmann::json to_json_list(const std::vector<T>& items) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& item : items) a.push_back(to_json(item));
    return a;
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
    w.out() = receipt_tag_line;
    w.begin_object();
    w.key("artifact"), w.value(r.artifact);
    w.key("glint_granted"), w.value(r.glint_granted);
    w.key("glint_spent"), w.value(r.glint_spent);
    w.key("glint_occupancy"), w.value(r.glint_occupancy);
    w.key("fuel_used"), w.value(r.fuel_used);
    w.key("duration"), write(w, r.duration);
    w.key("effect_time"), write(w, r.effect_time);
    write_list(w, "egress", r.egress);
    write_list(w, "delegations", r.delegations);
    write_list(w, "llm", r.llm);
    w.key("emits"), w.value(std::uint64_t{r.emits});
    w.key("output_hash"), w.value(r.output_hash);
    w.key("glint_emitted"), w.value(r.glint_emitted);
    w.key("logs"), w.value(std::uint64_t{r.logs});
    w.key("log_bytes"), w.value(r.log_bytes);
    w.key("glint_logged"), w.value(r.glint_logged);
    write_list(w, "invocations", r.invocations);
    write_list(w, "developer_priced", r.developer_priced);
    w.key("schedule"), write(w, r.schedule);
    if (!r.evidence.empty()) write_list(w, "evidence", r.evidence);
    if (!r.required_evidence.empty()) write_list(w, "required_evidence", r.required_evidence);
    if (r.signer) w.key("signer"), w.value(*r.signer);
    // `signature` is what signs this text, so it is never part of it.
    w.end_object();
    return std::move(w.out());
}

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

nlohmann::json intent_to_json(const Intent& i) {
    return {{"tier", tier_name(i.tier)}, {"effort", effort_name(i.effort)}};
}

nlohmann::json schedule_to_json(const GlintSchedule& s) {
    return {{"per_cast", s.per_cast},
            {"per_million_fuel", s.per_million_fuel},
            {"per_effect_ms", s.per_effect_ms},
            {"per_fetch", s.per_fetch},
            {"per_egress_kib", s.per_egress_kib},
            {"per_delegation", s.per_delegation},
            {"per_llm_call", s.per_llm_call},
            {"per_llm_input_kib", s.per_llm_input_kib},
            {"per_llm_kib", s.per_llm_kib}};
}

nlohmann::json receipt_to_json(const CastReceipt& r) {
    nlohmann::json j = nlohmann::json::object();
    j["artifact"] = r.artifact;
    j["glint_granted"] = r.glint_granted;
    j["glint_spent"] = r.glint_spent;
    j["glint_occupancy"] = r.glint_occupancy;
    j["fuel_used"] = r.fuel_used;
    j["duration"] = to_json(r.duration);
    j["effect_time"] = to_json(r.effect_time);
    j["egress"] = to_json_list(r.egress);
    j["delegations"] = to_json_list(r.delegations);
    j["llm"] = to_json_list(r.llm);
    j["emits"] = r.emits;
    j["output_hash"] = r.output_hash;
    j["glint_emitted"] = r.glint_emitted;
    j["logs"] = r.logs;
    j["log_bytes"] = r.log_bytes;
    j["glint_logged"] = r.glint_logged;
    j["invocations"] = to_json_list(r.invocations);
    j["developer_priced"] = to_json_list(r.developer_priced);
    j["schedule"] = schedule_to_json(r.schedule);
    if (!r.evidence.empty()) j["evidence"] = to_json_list(r.evidence);
    if (!r.required_evidence.empty()) j["required_evidence"] = to_json_list(r.required_evidence);
    if (r.signer) j["signer"] = *r.signer;
    if (r.signature) j["signature"] = *r.signature;
    return j;
}

}  // namespace ornavel
