/*
 * Checks the section and import walkers and the LEB128 reader against small binaries assembled by
 * hand. Helpers supply the module header and wrap custom sections, so each test spells out only
 * the bytes it is about. Cases of bad input check both that nothing is returned and that
 * malformed() is set, since an ordinary end also returns nothing.
 */
#include "wasm/section_walker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Prepends the eight header bytes and joins the sections unchanged, so a test can pass broken
// ones.
Bytes module_with(std::initializer_list<Bytes> sections) {
    Bytes m = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};
    for (const auto& s : sections) m.insert(m.end(), s.begin(), s.end());
    return m;
}

// Both lengths are written as a single byte, so name and body must stay below 128 bytes. For
// "note" with two payload bytes the body is 1 + 4 + 2 = 7.
Bytes custom(std::string name, Bytes payload) {
    Bytes body = {static_cast<std::uint8_t>(name.size())};
    body.insert(body.end(), name.begin(), name.end());
    body.insert(body.end(), payload.begin(), payload.end());
    // Sized up front: g++ 12 at -O3 misreads an insert into a two-byte vector as out of bounds.
    Bytes s(2 + body.size());
    s[0] = 0x00;
    s[1] = static_cast<std::uint8_t>(body.size());
    std::copy(body.begin(), body.end(), s.begin() + 2);
    return s;
}

TEST(section_walker, yields_sections_and_custom_names_in_order) {
    // (import "ornavel" "log" (func (type 0))) then a custom section "note" with two bytes.
    Bytes imports = {0x02, 0x0F, 0x01, 0x07, 'o', 'r', 'n', 'a', 'v', 'e', 'l', 0x03, 'l', 'o', 'g', 0x00, 0x00};
    auto m = module_with({imports, custom("note", {0xAA, 0xBB})});
    wasm::SectionWalker w{m};
    auto s1 = w.next();
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->id, 2);
    wasm::ImportWalker iw{s1->payload};
    auto imp = iw.next();
    ASSERT_TRUE(imp);
    EXPECT_EQ(imp->module, "ornavel");
    EXPECT_EQ(imp->name, "log");
    EXPECT_EQ(imp->kind, 0);
    // The count of one is used up, so this is a normal end and malformed() stays false.
    EXPECT_FALSE(iw.next());
    EXPECT_FALSE(iw.malformed());
    auto s2 = w.next();
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->id, 0);
    EXPECT_EQ(s2->name, "note");
    EXPECT_EQ(s2->payload.size(), 2u);
    EXPECT_FALSE(w.next());
    EXPECT_FALSE(w.malformed());
}

TEST(section_walker, stops_at_malformed_input) {
    struct Case { const char* name; Bytes bytes; };
    // Each case fails on the first next(). The long section claims 5 bytes where 1 remains; the
    // custom name claims 5 where its section has 1 left.
    const Case cases[] = {
        {"bad magic", {0x00, 0x61, 0x73, 0x6E, 0x01, 0x00, 0x00, 0x00}},
        {"truncated header", {0x00, 0x61}},
        {"section longer than the module", module_with({{0x01, 0x05, 0x00}})},
        {"custom name past its section", module_with({{0x00, 0x02, 0x05, 'a'}})},
        {"size varint cut short", module_with({{0x01, 0x80}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wasm::SectionWalker w{c.bytes};
        EXPECT_FALSE(w.next());
        EXPECT_TRUE(w.malformed());
    }
}

TEST(section_walker, import_entry_cut_short_is_malformed) {
    // Two entries are promised. The first is complete; the second ends after its module name.
    Bytes payload = {0x02, 0x01, 'm', 0x01, 'f', 0x00, 0x00, 0x01, 'm'};
    wasm::ImportWalker iw{payload};
    EXPECT_TRUE(iw.next());
    EXPECT_FALSE(iw.next());
    EXPECT_TRUE(iw.malformed());
}

TEST(section_walker, leb_limits) {
    struct Case { Bytes bytes; std::optional<std::uint32_t> value; };
    // The largest value takes four bytes of seven bits and the low four bits of a fifth.
    const Case cases[] = {
        {{0x00}, 0u}, {{0x7F}, 127u}, {{0x80, 0x01}, 128u},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 0xFFFFFFFFu},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, std::nullopt},   // a 33rd bit
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},  // six bytes
        {{0x80}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::size_t pos = 0;
        EXPECT_EQ(wasm::read_u32_leb(c.bytes, pos), c.value);
    }
}

}  // namespace
