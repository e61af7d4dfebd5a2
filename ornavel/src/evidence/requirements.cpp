/*
 * Checks that a wasm module's imports from "ornavel" agree with the limits it declares in its own
 * requirements section. check_requirements finds that section, decodes it, then walks the module a
 * second time and tests each import against the decoded values. The result is a refusal text, or
 * nothing when the module passes. A module without the section passes unchecked, while one whose
 * section does not decode is refused.
 */
#include "ornavel/src/evidence/requirements.h"

#include <wasm/section_walker.h>

namespace ornavel {

namespace {

constexpr std::uint8_t import_section_id = 2;

Decoded<std::vector<std::string>> read_string_list(Cursor& c) {
    const std::uint64_t n = ORNAVEL_DECODE_TRY(read_varint_u64(c));
    std::vector<std::string> out;
    out.reserve(reserve_hint(n, c.left(), sizeof(std::string)));
    for (std::uint64_t i = 0; i < n; ++i) out.push_back(ORNAVEL_DECODE_TRY(decode_string(c)));
    return out;
}

Decoded<std::vector<RequirementEntry>> read_entries(Cursor& c) {
    const std::uint64_t n = ORNAVEL_DECODE_TRY(read_varint_u64(c));
    std::vector<RequirementEntry> out;
    out.reserve(reserve_hint(n, c.left(), sizeof(RequirementEntry)));
    for (std::uint64_t i = 0; i < n; ++i) {
        RequirementEntry e;
        e.text_1 = ORNAVEL_DECODE_TRY(decode_string(c));
        e.text_2 = ORNAVEL_DECODE_TRY(decode_string(c));
        e.kind = ORNAVEL_DECODE_TRY(read_varint_u32(c));
        // Kinds 0, 1 and 2 are accepted; from 3 up the whole section fails to decode.
        if (e.kind > 2) return std::unexpected(DecodeError::InvalidValue);
        out.push_back(std::move(e));
    }
    return out;
}

// The refusal for importing `name` from "ornavel" under `req`, if any.
std::optional<std::string_view> refusal_for(std::string_view name, const Requirements& req) {
    // A limit of zero counts as not declared, so the import alone is enough for a refusal; any
    // non-zero limit lets it through.
    if (name == "fetch" && req.max_fetches == 0) return "imports ornavel.fetch but declares no fetches";
    if (name == "delegate" && req.max_delegations == 0) return "imports ornavel.delegate but declares no delegations";
    // Both names depend on the one model-call limit and share a text that mentions llm_open, even
    // when llm_next is the import found.
    if ((name == "llm_open" || name == "llm_next") && req.max_llm_calls == 0) {
        return "imports ornavel.llm_open but declares no model calls";
    }
    if (name == "invoke" && req.max_invocations == 0) return "imports ornavel.invoke but declares no invocations";
    if (name == "log" && req.max_log_bytes == 0) return "imports ornavel.log but declares no log bytes";
    if (name == "seed" && !req.reads_seed) return "imports ornavel.seed but declares it does not read one";
    // Names without a rule above, such as emit, are not refused here.
    return std::nullopt;
}

}  // namespace

std::optional<std::span<const std::uint8_t>> find_requirements_section(std::span<const std::uint8_t> module) {
    wasm::SectionWalker walker{module};
    while (auto s = walker.next()) {
        // Custom sections have id 0 in wasm and are told apart by name. The first match wins;
        // later sections of the same name are not looked at.
        if (s->id == 0 && s->name == requirements_section_name) return s->payload;
    }
    return std::nullopt;
}

// Fields carry no tags, so the order of these reads is the format. The reserved fields must still
// be read, or the cursor would be misplaced for those after them.
Decoded<Requirements> decode_requirements(Cursor& c) {
    Requirements r;
    r.reserved_list_1 = ORNAVEL_DECODE_TRY(read_string_list(c));
    r.reserved_entries = ORNAVEL_DECODE_TRY(read_entries(c));
    r.reserved_list_2 = ORNAVEL_DECODE_TRY(read_string_list(c));
    r.reserved_list_3 = ORNAVEL_DECODE_TRY(read_string_list(c));
    r.max_fetches = ORNAVEL_DECODE_TRY(read_varint_u32(c));
    r.max_delegations = ORNAVEL_DECODE_TRY(read_varint_u32(c));
    r.max_llm_calls = ORNAVEL_DECODE_TRY(read_varint_u32(c));
    r.max_invocations = ORNAVEL_DECODE_TRY(read_varint_u32(c));
    r.max_log_bytes = ORNAVEL_DECODE_TRY(read_varint_u32(c));
    r.reserved_u32 = ORNAVEL_DECODE_TRY(read_varint_u32(c));
    r.reads_seed = ORNAVEL_DECODE_TRY(read_bool(c));
    r.reserved_u64_1 = ORNAVEL_DECODE_TRY(read_varint_u64(c));
    r.intent = ORNAVEL_DECODE_TRY(decode_intent(c));
    r.reserved_u64_2 = ORNAVEL_DECODE_TRY(read_varint_u64(c));
    r.reserved_u64_3 = ORNAVEL_DECODE_TRY(read_varint_u64(c));
    return r;
}

std::optional<std::string_view> check_requirements(std::span<const std::uint8_t> module) {
    const auto payload = find_requirements_section(module);
    if (!payload) return std::nullopt;
    Cursor cursor{*payload};
    const auto req = decode_requirements(cursor);
    if (!req) return "requirements section does not decode";

    // A malformed import entry only ends that section's walk; a malformed module ends it all. Either way
    // the compiler refuses such a module later with its own error.
    wasm::SectionWalker walker{module};
    while (auto s = walker.next()) {
        // A second walk is used because the import section may come before the requirements
        // section in the module.
        if (s->id != import_section_id) continue;
        wasm::ImportWalker imports{s->payload};
        while (auto imp = imports.next()) {
            if (imp->module != "ornavel") continue;
            // The first conflict ends the check. The returned view points at a string literal, so
            // it stays valid after the module bytes are gone.
            if (auto refusal = refusal_for(imp->name, *req)) return refusal;
        }
    }
    return std::nullopt;
}

}  // namespace ornavel
