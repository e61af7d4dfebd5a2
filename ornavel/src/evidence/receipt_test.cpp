/*
 * Pins the exact bytes of both receipt forms, the sealing steps and the string escaping. Two
 * builders supply the data: empty_receipt sets four fields and leaves the rest at their defaults,
 * and full_receipt extends it with one entry of each kind. The golden tests compare whole strings,
 * so a renamed, reordered or added field fails them. DigestSigner stands in for a real signer and
 * makes its signature a function of the bytes it received, which lets the sealing tests check what
 * was signed.
 */
#include "ornavel/src/evidence/receipt.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <openssl/sha.h>

#include "ornavel/src/evidence/json_text.h"
#include "ornavel/src/runtime/sha256_hex.h"

using namespace std::chrono_literals;

namespace ornavel {
namespace {

const std::string empty_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Also pins the default values of GlintSchedule, since empty_receipt leaves the schedule
// untouched. Adjacent raw literals join into one string with no break between them.
const char* const default_schedule_text =
    R"({"per_cast":100,"per_million_fuel":1000,"per_effect_ms":10,"per_fetch":1000,"per_egress_kib":100,)"
    R"("per_delegation":10000,"per_llm_call":1000,"per_llm_input_kib":25000,"per_llm_kib":100000})";

CastReceipt empty_receipt() {
    CastReceipt r;
    r.artifact = empty_hash;
    r.glint_granted = 100'000'000;
    r.glint_spent = 100;
    r.output_hash = empty_hash;
    return r;
}

// Shows both treatments of emptiness: lists such as egress appear as [], while evidence,
// required_evidence and signer have no key at all.
TEST(receipt_text, empty_receipt_golden) {
    const std::string expected =
        std::string("ornavel-receipt-v1\n") +
        R"({"artifact":")" + empty_hash +
        R"(","glint_granted":100000000,"glint_spent":100,"glint_occupancy":0,"fuel_used":0,)"
        R"("duration":{"secs":0,"nanos":0},"effect_time":{"secs":0,"nanos":0},)"
        R"("egress":[],"delegations":[],"llm":[],"emits":0,"output_hash":")" + empty_hash +
        R"(","glint_emitted":0,"logs":0,"log_bytes":0,"glint_logged":0,"invocations":[],"developer_priced":[],)"
        R"("schedule":)" + default_schedule_text + "}";
    EXPECT_EQ(encode_receipt(empty_receipt()), expected);
}

TEST(receipt_text, deterministic_evidence_follows_the_schedule) {
    CastReceipt r = empty_receipt();
    r.evidence = {Evidence::Deterministic};
    const std::string text = encode_receipt(r);
    const std::string tail = std::string(R"("schedule":)") + default_schedule_text + R"(,"evidence":["deterministic"]})";
    // A shorter text would make the unsigned subtraction below wrap, and substr would then throw
    // instead of giving a readable failure.
    ASSERT_GE(text.size(), tail.size());
    // The tail includes the closing brace, so this also proves that neither required_evidence nor
    // signer was written after the evidence.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

// One entry of every kind, strings that need every escaping rule, and every optional key present.
CastReceipt full_receipt() {
    CastReceipt r = empty_receipt();
    r.glint_spent = 123'456;
    r.glint_occupancy = 25'000;
    r.fuel_used = 777;
    // Becomes secs 1 and nanos 500000000; the effect time below becomes 2 and 5.
    r.duration = 1500ms;
    r.effect_time = 2s + 5ns;
    // Entries are filled by position in the struct's declaration order: 10 bytes out, 2048 in,
    // 1300 glint, not host-priced, pinned, 4000 us. Inserting a member in the middle of a struct
    // would shift these values.
    r.egress = {{"api.example.test", 10, 2048, 1300, false, true, 4000}};
    r.delegations = {{"claude", 11, 22, 10'000, true, Intent{Tier::Best, Effort::High}, "a\"b\\c", 5}};
    r.llm = {{3, 2, 9, true, 1234, false, std::nullopt, "line\nfeed\t\x01\x7f\xc3\xa9", 6}};
    r.emits = 2;
    r.glint_emitted = 7;
    r.logs = 1;
    r.log_bytes = 12;
    r.glint_logged = 3;
    r.invocations = {{"send", 500, 400, empty_hash, 8}};
    r.developer_priced = {{"api.example.test", 50, 40}};
    // Differs from the default of 100, so the golden shows that the receipt's own schedule is
    // written.
    r.schedule.per_cast = 1;
    // Deliberately out of enum order (1, 2, 0): the output has to keep the order of the vector.
    r.evidence = {Evidence::Deterministic, Evidence::Attested, Evidence::Signed};
    r.required_evidence = {Evidence::Signed};
    r.signer = std::string(64, 'a');
    // Present so that the text golden, which ends at the signer, proves the signature is left out,
    // while the value golden includes it.
    r.signature = std::string(128, 'b');
    return r;
}

const char* const full_schedule_text =
    R"({"per_cast":1,"per_million_fuel":1000,"per_effect_ms":10,"per_fetch":1000,"per_egress_kib":100,)"
    R"("per_delegation":10000,"per_llm_call":1000,"per_llm_input_kib":25000,"per_llm_kib":100000})";

TEST(receipt_text, one_entry_of_every_kind_golden) {
    const std::string expected =
        std::string("ornavel-receipt-v1\n") + R"({"artifact":")" + empty_hash +
        R"(","glint_granted":100000000,"glint_spent":123456,"glint_occupancy":25000,"fuel_used":777,)"
        R"("duration":{"secs":1,"nanos":500000000},"effect_time":{"secs":2,"nanos":5},)"
        R"("egress":[{"host":"api.example.test","bytes_out":10,"bytes_in":2048,"glint":1300,"host_priced":false,)"
        R"("pinned":true,"elapsed_us":4000}],)"
        R"("delegations":[{"agent":"claude","prompt_bytes":11,"reply_bytes":22,"glint":10000,"host_priced":true,)"
        R"("intent":{"tier":"best","effort":"high"},"served_by":"a\"b\\c","elapsed_us":5}],)"
        R"("llm":[{"prompt_bytes":3,"chunks":2,"reply_bytes":9,"early_stopped":true,"glint":1234,)"
        R"("host_priced":false,"served_by":"line\nfeed\t\u0001)" "\x7f\xc3\xa9" R"(","elapsed_us":6}],)"
        R"("emits":2,"output_hash":")" + empty_hash +
        R"(","glint_emitted":7,"logs":1,"log_bytes":12,"glint_logged":3,)"
        R"("invocations":[{"action":"send","glint_max":500,"glint":400,"output_hash":")" + empty_hash +
        R"(","elapsed_us":8}],"developer_priced":[{"host":"api.example.test","max":50,"actual":40}],)"
        R"("schedule":)" + full_schedule_text +
        R"(,"evidence":["deterministic","attested","signed"],"required_evidence":["signed"],)"
        R"("signer":")" + std::string(64, 'a') + R"("})";
    EXPECT_EQ(encode_receipt(full_receipt()), expected);
}

// Same data as the text golden, with keys sorted at each level: effort comes before tier, and
// log_bytes before logs because '_' (0x5f) sorts below 's' (0x73). Arrays keep their order, and
// there is no tag line.
TEST(receipt_value_form, one_entry_of_every_kind_golden) {
    const std::string expected =
        std::string(R"({"artifact":")") + empty_hash +
        R"(","delegations":[{"agent":"claude","elapsed_us":5,"glint":10000,"host_priced":true,)"
        R"("intent":{"effort":"high","tier":"best"},"prompt_bytes":11,"reply_bytes":22,"served_by":"a\"b\\c"}],)"
        R"("developer_priced":[{"actual":40,"host":"api.example.test","max":50}],)"
        R"("duration":{"nanos":500000000,"secs":1},"effect_time":{"nanos":5,"secs":2},)"
        R"("egress":[{"bytes_in":2048,"bytes_out":10,"elapsed_us":4000,"glint":1300,"host":"api.example.test",)"
        R"("host_priced":false,"pinned":true}],"emits":2,"evidence":["deterministic","attested","signed"],)"
        R"("fuel_used":777,"glint_emitted":7,"glint_granted":100000000,"glint_logged":3,"glint_occupancy":25000,)"
        R"("glint_spent":123456,"invocations":[{"action":"send","elapsed_us":8,"glint":400,"glint_max":500,)"
        R"("output_hash":")" + empty_hash +
        R"("}],"llm":[{"chunks":2,"early_stopped":true,"elapsed_us":6,"glint":1234,"host_priced":false,)"
        R"("prompt_bytes":3,"reply_bytes":9,"served_by":"line\nfeed\t\u0001)" "\x7f\xc3\xa9" R"("}],)"
        R"("log_bytes":12,"logs":1,"output_hash":")" + empty_hash +
        R"(","required_evidence":["signed"],)"
        R"("schedule":{"per_cast":1,"per_delegation":10000,"per_effect_ms":10,"per_egress_kib":100,)"
        R"("per_fetch":1000,"per_llm_call":1000,"per_llm_input_kib":25000,"per_llm_kib":100000,)"
        R"("per_million_fuel":1000},"signature":")" + std::string(128, 'b') + R"(","signer":")" +
        std::string(64, 'a') + R"("})";
    EXPECT_EQ(receipt_to_json(full_receipt()).dump(), expected);
}

TEST(receipt_value_form, leaves_out_what_the_text_leaves_out) {
    const nlohmann::json j = receipt_to_json(empty_receipt());
    for (const char* key : {"evidence", "required_evidence", "signer", "signature"}) {
        EXPECT_FALSE(j.contains(key)) << key;
    }
    for (const char* key : {"egress", "delegations", "llm", "invocations", "developer_priced"}) {
        EXPECT_EQ(j.at(key), nlohmann::json::array()) << key;
    }
    // Keys are sorted, so the first one is the smallest.
    EXPECT_EQ(j.begin().key(), "artifact");

    DelegationEntry bare{"codex", 1, 2, 3, false, std::nullopt, std::nullopt, 4};
    CastReceipt r = empty_receipt();
    r.delegations = {bare};
    // Eight fields less the two absent optionals, intent and served_by.
    EXPECT_EQ(receipt_to_json(r).at("delegations").at(0).size(), 6u);
    // The fragment runs from brace to brace, so an extra key such as a null intent would break the
    // match.
    EXPECT_NE(encode_receipt(r).find(R"({"agent":"codex","prompt_bytes":1,"reply_bytes":2,"glint":3,)"
                                     R"("host_priced":false,"elapsed_us":4})"),
              std::string::npos);

    EXPECT_EQ(schedule_to_json(GlintSchedule{}).dump(),
              R"({"per_cast":100,"per_delegation":10000,"per_effect_ms":10,"per_egress_kib":100,"per_fetch":1000,)"
              R"("per_llm_call":1000,"per_llm_input_kib":25000,"per_llm_kib":100000,"per_million_fuel":1000})");
    EXPECT_EQ(intent_to_json(Intent{Tier::Fast, Effort::Medium}).dump(), R"({"effort":"medium","tier":"fast"})");
}

// Encodes the same receipt with and without a signature; equal texts mean a verifier can rebuild
// the signed bytes from a sealed receipt.
TEST(receipt_text, signature_is_never_part_of_the_text) {
    CastReceipt with = full_receipt();
    CastReceipt without = with;
    without.signature.reset();
    EXPECT_EQ(encode_receipt(with), encode_receipt(without));
    EXPECT_EQ(with.signature, std::string(128, 'b')) << "encoding must not modify the receipt";
}

// Signs with a digest of the text so a test can tell exactly which bytes were signed.
class DigestSigner final : public ReceiptSigner {
public:
    explicit DigestSigner(bool fails) : m_fails{fails} {}
    std::array<std::uint8_t, 32> public_key() const override {
        std::array<std::uint8_t, 32> k{};
        // Values wrap past 255: byte 28 is 252 (fc) and byte 29 is 261 - 256 = 5 (05). Small bytes
        // such as 00 and 09 also check that the hex keeps leading zeros.
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 9);
        return k;
    }
    std::optional<std::array<std::uint8_t, 64>> sign(std::span<const std::uint8_t> bytes) const override {
        if (m_fails) return std::nullopt;
        std::array<std::uint8_t, 64> sig{};
        // The first 32 bytes are the digest of the text; hashing that digest again fills the other
        // 32, since a signature has 64.
        SHA256(bytes.data(), bytes.size(), sig.data());
        SHA256(sig.data(), 32, sig.data() + 32);
        return sig;
    }
    std::vector<Evidence> attests() const override { return {Evidence::Attested}; }

private:
    bool m_fails;
};

TEST(receipt_seal, signs_the_canonical_text_with_the_signer_as_last_key) {
    CastReceipt r = empty_receipt();
    // An old value that sealing has to replace.
    r.signature = "stale";
    seal_receipt(r, DigestSigner{false});
    const std::string key_hex = "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17";
    ASSERT_EQ(r.signer, key_hex);
    // Encoding again after sealing gives the text that was signed, because the signature does not
    // enter it.
    const std::string text = encode_receipt(r);
    EXPECT_TRUE(text.ends_with(R"(,"signer":")" + key_hex + R"("})"));
    ASSERT_TRUE(r.signature);
    ASSERT_EQ(r.signature->size(), 128u);
    // 64 hex digits are the first 32 bytes, which DigestSigner sets to the SHA-256 of its input.
    EXPECT_EQ(r.signature->substr(0, 64), sha256_hex(text)) << "the signature covers exactly the text, tag included";
}

// seal_receipt sets the signer before it tries to sign, so this checks that the failure path takes
// it back out of both forms.
TEST(receipt_seal, failed_signing_leaves_the_receipt_unsigned) {
    CastReceipt r = empty_receipt();
    seal_receipt(r, DigestSigner{true});
    EXPECT_FALSE(r.signer);
    EXPECT_FALSE(r.signature);
    EXPECT_EQ(encode_receipt(r).find("signer"), std::string::npos);
    EXPECT_FALSE(receipt_to_json(r).contains("signer"));
}

TEST(receipt_text, durations_split_into_secs_and_nanos) {
    CastReceipt r = empty_receipt();
    r.duration = 1500ms;
    // One nanosecond short of a second, the largest value that still gives secs 0.
    r.effect_time = 999'999'999ns;
    const std::string text = encode_receipt(r);
    EXPECT_NE(text.find(R"("duration":{"secs":1,"nanos":500000000})"), std::string::npos);
    EXPECT_NE(text.find(R"("effect_time":{"secs":0,"nanos":999999999})"), std::string::npos);
}

TEST(receipt_text, escaping_rules) {
    struct Case {
        std::string in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"q\"b\\", R"("q\"b\\")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x1f\x0b", 3), R"("\u0000\u001f\u000b")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"\xc3\xa9\xe2\x82\xac", "\"\xc3\xa9\xe2\x82\xac\""},
    };
    for (const auto& c : cases) {
        // Names the failing case by its expected output.
        SCOPED_TRACE(c.out);
        std::string out;
        append_json_string(out, c.in);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
}  // namespace ornavel
