/*
 * Builds small WebAssembly modules in memory and checks how their declared requirements are read
 * and weighed against their imports. ModuleBytes appends sections to a fixed preamble, and
 * requirements_payload encodes a record in wire order from the few values a test wants to vary.
 * One test decodes such a record directly, one runs a table of modules through check_requirements
 * and compares the verdict, and one looks at the section lookup alone. In the table, no message
 * means the module is accepted.
 */
#include "ornavel/src/evidence/requirements.h"

#include <gtest/gtest.h>

#include <functional>

namespace ornavel {
namespace {

// Builds raw module bytes section by section; nothing here is validated, as the walk is tolerant.
class ModuleBytes {
public:
    // The WebAssembly preamble, magic and then version, so that sections can be appended straight
    // behind it.
    ModuleBytes() : m_bytes{0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00} {}

    // The payload follows the name with no length of its own: it runs to the end of the section,
    // so only the section size bounds it.
    ModuleBytes& custom(std::string_view name, const Bytes& payload) {
        EnvelopeWriter body;
        body.string(name);
        Bytes b = std::move(body).take();
        b.insert(b.end(), payload.begin(), payload.end());
        return section(0, b);
    }
    // Function imports with type index 0.
    ModuleBytes& imports(const std::vector<std::pair<std::string, std::string>>& entries) {
        EnvelopeWriter w;
        w.varint(entries.size());
        for (const auto& [module, name] : entries) {
            w.string(module);
            w.string(name);
            w.u8(0x00);
            w.varint(0);
        }
        return section(2, std::move(w).take());
    }
    // Returns the builder itself so that calls chain. The order of calls is the order of sections
    // in the module, which several cases below depend on.
    ModuleBytes& section(std::uint8_t id, const Bytes& payload) {
        EnvelopeWriter w;
        w.u8(id);
        w.bytes(payload);
        const Bytes& s = w.data();
        m_bytes.insert(m_bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Appends bytes with no section id or size added, which is how the cases below make a module
    // malformed at a chosen point.
    ModuleBytes& raw(const Bytes& b) {
        m_bytes.insert(m_bytes.end(), b.begin(), b.end());
        return *this;
    }
    const Bytes& bytes() const { return m_bytes; }

private:
    Bytes m_bytes;
};

// The defaults declare no use of anything, so `{}` gives the strictest record.
struct Declared {
    std::uint32_t fetches = 0, delegations = 0, llm_calls = 0, invocations = 0, log_bytes = 0;
    bool seed = false;
};

// A section payload with one of each reserved value filled in, so every field's decoder is exercised.
Bytes requirements_payload(const Declared& d, std::uint32_t entry_kind = 1) {
    EnvelopeWriter w;
    // The writes must keep the field order of Requirements, because the wire format has no field
    // names to realign a reader.
    w.varint(1), w.string("x");                                  // reserved_list_1
    w.varint(1), w.string("t1"), w.string("t2"), w.varint(entry_kind);  // reserved_entries
    w.varint(0);                                                 // reserved_list_2
    w.varint(2), w.string("a"), w.string("b");                   // reserved_list_3
    w.varint(d.fetches), w.varint(d.delegations), w.varint(d.llm_calls), w.varint(d.invocations),
        w.varint(d.log_bytes);
    w.varint(7);                                                 // reserved_u32
    w.boolean(d.seed);
    w.varint(1u << 20);                                          // reserved_u64_1
    w.optional_intent(Intent{Tier::Balanced, Effort::Low});
    // The last value is the largest 64-bit number, so the final varint is tested at full width. It
    // also ends the record, so cutting one byte off the payload cuts into this field.
    w.varint(0), w.varint(~std::uint64_t{0});                   // reserved_u64_2, _3
    return std::move(w).take();
}

// Includes price and emit, which need no declaration, so the list serves both the module without a
// section and the one that declares every use.
const std::vector<std::pair<std::string, std::string>> every_host_function = {
    {"ornavel", "fetch"}, {"ornavel", "price"},    {"ornavel", "delegate"}, {"ornavel", "llm_open"},
    {"ornavel", "llm_next"}, {"ornavel", "invoke"}, {"ornavel", "emit"},     {"ornavel", "log"},
    {"ornavel", "seed"},
};

const char* const no_decode = "requirements section does not decode";

// The five counts are all different, so two fields decoded in swapped order would fail the
// comparison.
TEST(requirements, decode_reads_every_field_in_order) {
    Declared d{1, 2, 3, 4, 5, true};
    const Bytes payload = requirements_payload(d);
    Cursor c{payload};
    auto r = decode_requirements(c);
    ASSERT_TRUE(r) << decode_error_text(r.error());
    // The decoder must stop exactly at the end of the record; a field skipped at the tail would
    // leave bytes here.
    EXPECT_TRUE(c.at_end());
    EXPECT_EQ(r->reserved_list_1, std::vector<std::string>{"x"});
    ASSERT_EQ(r->reserved_entries.size(), 1u);
    EXPECT_EQ(r->reserved_entries[0].text_2, "t2");
    EXPECT_EQ(r->reserved_entries[0].kind, 1u);
    EXPECT_EQ(r->reserved_list_3, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r->max_fetches, 1u);
    EXPECT_EQ(r->max_delegations, 2u);
    EXPECT_EQ(r->max_llm_calls, 3u);
    EXPECT_EQ(r->max_invocations, 4u);
    EXPECT_EQ(r->max_log_bytes, 5u);
    EXPECT_EQ(r->reserved_u32, 7u);
    EXPECT_TRUE(r->reads_seed);
    EXPECT_EQ(r->reserved_u64_1, 1u << 20);
    EXPECT_EQ(r->intent, (Intent{Tier::Balanced, Effort::Low}));
    EXPECT_EQ(r->reserved_u64_3, ~std::uint64_t{0});
}

TEST(requirements, check_against_imports) {
    // Every count is zero and the seed is not read, so importing a function that needs a
    // declaration is refused. The reserved fields are still filled in.
    const Bytes zeros = requirements_payload({});
    struct Case {
        const char* name;
        ModuleBytes module;
        std::optional<std::string_view> message;
    };
    // Each builder chain returns an lvalue reference to a temporary, so std::move is what lets the
    // case take over its bytes instead of copying them.
    std::vector<Case> cases;
    cases.push_back({"no section, every host function imported",
                     std::move(ModuleBytes{}.imports(every_host_function)), std::nullopt});
    // The last import is called fetch but comes from module env, so the zero fetch count does not
    // apply to it.
    cases.push_back({"all zeros accept price and emit",
                     std::move(ModuleBytes{}.custom(requirements_section_name, zeros)
                                   .imports({{"ornavel", "price"}, {"ornavel", "emit"}, {"env", "fetch"}})),
                     std::nullopt});
    // Both model functions depend on the same max_llm_calls count, hence the shared message.
    cases.push_back({"llm_next alone gives the llm_open message",
                     std::move(ModuleBytes{}.custom(requirements_section_name, zeros).imports({{"ornavel", "llm_next"}})),
                     "imports ornavel.llm_open but declares no model calls"});
    // The section comes after the imports here, so the verdict cannot depend on it being placed
    // first. Both imports are undeclared, and the one listed first supplies the message.
    cases.push_back({"log then fetch: the first import decides",
                     std::move(ModuleBytes{}.imports({{"ornavel", "log"}, {"ornavel", "fetch"}})
                                   .custom(requirements_section_name, zeros)),
                     "imports ornavel.log but declares no log bytes"});
    cases.push_back({"module name compared with case",
                     std::move(ModuleBytes{}.custom(requirements_section_name, zeros).imports({{"Ornavel", "fetch"}})),
                     std::nullopt});
    // The first import section holds nothing to refuse, so the message can only come from the
    // second.
    cases.push_back({"imports across two import sections",
                     std::move(ModuleBytes{}.custom(requirements_section_name, zeros)
                                   .imports({{"ornavel", "emit"}})
                                   .imports({{"ornavel", "seed"}})),
                     "imports ornavel.seed but declares it does not read one"});
    const std::pair<const char*, const char*> refusals[] = {
        {"fetch", "imports ornavel.fetch but declares no fetches"},
        {"delegate", "imports ornavel.delegate but declares no delegations"},
        {"llm_open", "imports ornavel.llm_open but declares no model calls"},
        {"invoke", "imports ornavel.invoke but declares no invocations"},
        {"log", "imports ornavel.log but declares no log bytes"},
        {"seed", "imports ornavel.seed but declares it does not read one"},
    };
    for (const auto& [fn, message] : refusals) {
        cases.push_back({fn, std::move(ModuleBytes{}.custom(requirements_section_name, zeros).imports({{"ornavel", fn}})),
                         message});
    }
    cases.push_back({"every count declared",
                     std::move(ModuleBytes{}
                                   .custom(requirements_section_name, requirements_payload({1, 1, 1, 1, 1, true}))
                                   .imports(every_host_function)),
                     std::nullopt});
    cases.push_back({"truncated section",
                     std::move(ModuleBytes{}.custom(requirements_section_name,
                                                    Bytes(zeros.begin(), zeros.end() - 1))),
                     no_decode});
    // Entry kinds run from 0 to 2. Kind 3 fails the decode even though the entries have no other
    // influence on the verdict.
    cases.push_back({"entry kind 3", std::move(ModuleBytes{}.custom(requirements_section_name, requirements_payload({}, 3))),
                     no_decode});
    // An empty section is not the same as a missing one: decoding fails at the first list count
    // and the module is refused.
    cases.push_back({"empty payload", std::move(ModuleBytes{}.custom(requirements_section_name, {})), no_decode});
    Bytes trailing = zeros;
    trailing.insert(trailing.end(), {0xFF, 0xFF, 0x00});
    cases.push_back({"trailing bytes after the record",
                     std::move(ModuleBytes{}.custom(requirements_section_name, trailing).imports({{"ornavel", "emit"}})),
                     std::nullopt});
    // The second section is empty and would not decode if it were read, so acceptance shows that
    // the first one settled the matter.
    cases.push_back({"two sections: only the first is read",
                     std::move(ModuleBytes{}
                                   .custom(requirements_section_name, requirements_payload({1, 1, 1, 1, 1, true}))
                                   .custom(requirements_section_name, {})
                                   .imports({{"ornavel", "fetch"}})),
                     std::nullopt});
    // The single byte announces five strings and none follow. The valid section behind it is not
    // used as a fallback.
    cases.push_back({"two sections, the first undecodable",
                     std::move(ModuleBytes{}
                                   .custom(requirements_section_name, {0x05})
                                   .custom(requirements_section_name, requirements_payload({1, 1, 1, 1, 1, true}))),
                     no_decode});
    // If the name were matched by prefix, the empty payload would give the decode message instead
    // of acceptance.
    cases.push_back({"a name that only starts the same is not the section",
                     std::move(ModuleBytes{}.custom("ornavel.requirementsX", {}).imports({{"ornavel", "fetch"}})),
                     std::nullopt});
    // The 0xFF leaves the size of section 1 unfinished, so the custom section's id byte 0x00
    // becomes its second byte. The size then reads as 127 with only 22 bytes left, and the walk
    // stops before it finds the name.
    cases.push_back({"malformed module before the section: no section",
                     std::move(ModuleBytes{}.raw({0x01, 0xFF}).custom(requirements_section_name, {})), std::nullopt});
    // The section announces two imports, but the first has kind 9, which does not exist. Its own
    // size is correct, so the walk can step over the rest and still reach the fetch in the next
    // import section.
    cases.push_back({"malformed import entry ends that section's walk",
                     std::move(ModuleBytes{}
                                   .custom(requirements_section_name, zeros)
                                   .section(2, {0x02, 0x07, 'o', 'r', 'n', 'a', 'v', 'e', 'l', 0x04, 'e', 'm', 'i',
                                                't', 0x09, 0x00})
                                   .imports({{"ornavel", "fetch"}})),
                     "imports ornavel.fetch but declares no fetches"});
    // An import section that claims 127 bytes and has none. The requirements were already found
    // and decoded, and no import was read that could be refused.
    cases.push_back({"malformed module after the section ends the import walk",
                     std::move(ModuleBytes{}.custom(requirements_section_name, zeros).raw({0x02, 0x7F})),
                     std::nullopt});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_requirements(c.module.bytes()), c.message);
    }
}

TEST(requirements, find_section_returns_the_payload_after_the_name) {
    const Bytes payload = {0xAA, 0xBB};
    ModuleBytes m;
    // The section in front has another name and must be stepped over by its size.
    m.custom("other", {0x01}).custom(requirements_section_name, payload);
    // The result is a view into the module's bytes, so `m` has to stay alive while `found` is
    // read.
    auto found = find_requirements_section(m.bytes());
    ASSERT_TRUE(found);
    EXPECT_EQ(Bytes(found->begin(), found->end()), payload);
    EXPECT_FALSE(find_requirements_section(ModuleBytes{}.bytes()));
    // Three bytes are too few even for the preamble, which counts as no section.
    EXPECT_FALSE(find_requirements_section(Bytes{0x00, 0x61, 0x73}));
}

}  // namespace
}  // namespace ornavel
