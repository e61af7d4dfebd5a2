/*
 * Pins the envelope byte format from both sides: exact bytes for encoded records, and the exact
 * DecodeError for input that must be refused. The hex helper turns readable text into bytes, which
 * a test either compares with encoder output or wraps in a Cursor for a decoder. Table rows carry
 * a name that SCOPED_TRACE adds to a failure message. Because a Cursor only borrows its bytes, the
 * tests keep the Bytes in a named variable for as long as the cursor is used.
 */
#include "ornavel/src/shims/envelope.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace ornavel {
namespace {

Bytes hex(std::string_view text) {
    Bytes out;
    // Digits sort before letters in ASCII, so one comparison separates them. Setting bit 0x20
    // lowers a letter's case: F becomes f, giving 5 + 10 = 15.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // Digits must come in pairs with spaces only between bytes, since the second digit is read
        // without a check.
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) << 4 | nibble(text[i + 1])));
        i += 2;
    }
    return out;
}

TEST(envelope, golden_encodings) {
    // Reads as length 3 and GET, length 1 and u, then zero headers, an empty body and an absent
    // price_max.
    FetchRequest get{"GET", "u", {}, {}, std::nullopt};
    EXPECT_EQ(encode_envelope(get), hex("03 47 45 54 01 75 00 00 00"));

    // Status 200 needs two bytes: 200 = 72 + 128, so C8 then 01. The last two bytes are the tag
    // for a present glint and its value 5.
    FetchResponse ok{200, {}, {'o', 'k'}, 5};
    EXPECT_EQ(encode_envelope(ok), hex("C8 01 00 02 6F 6B 01 05"));

    // A seed is two bare varints with no tag or length, so 1 takes one byte and 128 takes two.
    EXPECT_EQ(encode_envelope(Seed{1, 128}), hex("01 80 01"));

    InvokeRequest inv{"a", {0xFF}, 300};
    EXPECT_EQ(encode_envelope(inv), hex("01 61 01 FF AC 02"));

    // After the two strings come the tag 01, then 02 for Best and 01 for Medium.
    DelegateRequest del{"c", "p", Intent{Tier::Best, Effort::Medium}};
    EXPECT_EQ(encode_envelope(del), hex("01 63 01 70 01 02 01"));

    LlmRequest llm{"p", std::string("s"), std::nullopt, std::nullopt};
    EXPECT_EQ(encode_envelope(llm), hex("01 70 01 01 73 00 00"));

    // The count 02 counts pairs, not strings. The empty value of header c is a lone 00, the next
    // 00 is the empty body, and 01 00 is a price_max that is present and zero.
    FetchRequest with_headers{"POST", "", {{"a", "b"}, {"c", ""}}, {}, 0};
    EXPECT_EQ(encode_envelope(with_headers), hex("04 50 4F 53 54 00 02 01 61 01 62 01 63 00 00 01 00"));
}

TEST(envelope, varint_writer_is_shortest_form) {
    struct Case {
        std::uint64_t v;
        const char* bytes;
    };
    // The values sit at the edges of the seven-bit groups: 127 is the last that fits one byte and
    // 128 the first that needs two. The largest u64 fills nine groups and puts its one remaining
    // bit in the tenth.
    const Case cases[] = {
        {0, "00"},
        {127, "7F"},
        {128, "80 01"},
        {300, "AC 02"},
        {65535, "FF FF 03"},
        {4'294'967'295, "FF FF FF FF 0F"},
        {std::numeric_limits<std::uint64_t>::max(), "FF FF FF FF FF FF FF FF FF 01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EnvelopeWriter w;
        w.varint(c.v);
        EXPECT_EQ(w.data(), hex(c.bytes));
        const Bytes b = hex(c.bytes);
        Cursor cur{b};
        EXPECT_EQ(read_varint_u64(cur), c.v);
        // Equal values alone would not show that the reader consumed the whole varint, so the
        // cursor must also be at its end.
        EXPECT_TRUE(cur.at_end());
    }
}

TEST(envelope, varint_reader_limits) {
    enum Width { w16, w32, w64 };
    struct Case {
        const char* name;
        Width width;
        const char* bytes;
        std::optional<std::uint64_t> value;
        // The default lets most refused rows leave the error out. Rows that expect a value never
        // look at it.
        DecodeError error = DecodeError::BadVarint;
    };
    // The refused last bytes each set the first bit beyond the type: 02 in the tenth byte is bit
    // 64, 10 in the fifth is bit 32 and 04 in the third is bit 16. Padded forms pass while they
    // stay within the byte limit, so 81 80 80 80 00 is 1 as a u32. Input that ends while a group
    // still continues is UnexpectedEnd, not BadVarint.
    const Case cases[] = {
        {"overlong zero accepted", w64, "80 00", 0},
        {"max u64", w64, "FF FF FF FF FF FF FF FF FF 01", std::numeric_limits<std::uint64_t>::max()},
        {"tenth byte 02", w64, "FF FF FF FF FF FF FF FF FF 02", std::nullopt},
        {"tenth byte continues", w64, "80 80 80 80 80 80 80 80 80 81", std::nullopt},
        {"ten-byte zero accepted", w64, "80 80 80 80 80 80 80 80 80 00", 0},
        {"cut short", w64, "80 80", std::nullopt, DecodeError::UnexpectedEnd},
        {"empty", w64, "", std::nullopt, DecodeError::UnexpectedEnd},
        {"max u32", w32, "FF FF FF FF 0F", 4'294'967'295},
        {"u32 fifth byte 10", w32, "FF FF FF FF 10", std::nullopt},
        {"u32 fifth byte continues", w32, "80 80 80 80 80", std::nullopt},
        {"u32 overlong accepted", w32, "81 80 80 80 00", 1},
        {"max u16", w16, "FF FF 03", 65535},
        {"u16 third byte 04", w16, "FF FF 04", std::nullopt},
        {"u16 cut short", w16, "FF", std::nullopt, DecodeError::UnexpectedEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = hex(c.bytes);
        Cursor cur{b};
        // A default-constructed expected holds the value 0, not an error, so each case of the
        // switch must assign it.
        std::expected<std::uint64_t, DecodeError> got;
        switch (c.width) {
            case w16: {
                auto r = read_varint_u16(cur);
                // The narrower results are widened into one 64-bit type so that a single set of
                // checks serves the three readers.
                if (r) got = *r; else got = std::unexpected(r.error());
                break;
            }
            case w32: {
                auto r = read_varint_u32(cur);
                if (r) got = *r; else got = std::unexpected(r.error());
                break;
            }
            case w64: got = read_varint_u64(cur); break;
        }
        if (c.value) {
            // The streamed text is evaluated only when the assertion fails, which is when error()
            // may be called.
            ASSERT_TRUE(got) << decode_error_text(got.error());
            EXPECT_EQ(*got, *c.value);
            EXPECT_TRUE(cur.at_end());
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error) << decode_error_text(got.error());
        }
    }
}

TEST(envelope, records_round_trip) {
    // The repeated header name checks that both pairs survive in order, the accented letter goes
    // through the UTF-8 check, and the body holds a zero byte.
    const FetchRequest fr{"PUT", "https://x.test/\u00e9", {{"k", "v"}, {"k", "w"}}, {0, 1, 2}, 99};
    const Bytes fb = encode_envelope(fr);
    Cursor c1{fb};
    // Comparing the expected with a plain record is false when decoding failed, so no separate
    // success check is needed.
    EXPECT_EQ(decode_fetch_request(c1), fr);

    const FetchResponse resp{404, {{"content-type", "text/plain"}}, {'n', 'o'}, std::nullopt};
    const Bytes rb = encode_envelope(resp);
    Cursor c2{rb};
    EXPECT_EQ(decode_fetch_response(c2), resp);

    // Mixes an absent optional with present ones, so a reader that skipped or misread a tag would
    // shift the fields after it.
    const LlmRequest lr{"hi", std::nullopt, 4096, Intent{Tier::Balanced, Effort::High}};
    const Bytes lb = encode_envelope(lr);
    Cursor c3{lb};
    EXPECT_EQ(decode_llm_request(c3), lr);

    const DelegateRequest dr{"claude", "", std::nullopt};
    const Bytes db = encode_envelope(dr);
    Cursor c4{db};
    EXPECT_EQ(decode_delegate_request(c4), dr);

    const Seed s{1'700'000'000'000, std::numeric_limits<std::uint64_t>::max()};
    const Bytes sb = encode_envelope(s);
    Cursor c5{sb};
    EXPECT_EQ(decode_seed(c5), s);
}

TEST(envelope, malformed_requests) {
    using Decode = std::function<std::optional<DecodeError>(Cursor&)>;
    // The wrappers reduce decoders with different record types to one signature. An empty optional
    // means the input was accepted, and the decoded record is dropped.
    auto fetch = [](Cursor& c) -> std::optional<DecodeError> {
        auto r = decode_fetch_request(c);
        return r ? std::nullopt : std::optional{r.error()};
    };
    auto delegate = [](Cursor& c) -> std::optional<DecodeError> {
        auto r = decode_delegate_request(c);
        return r ? std::nullopt : std::optional{r.error()};
    };
    auto llm = [](Cursor& c) -> std::optional<DecodeError> {
        auto r = decode_llm_request(c);
        return r ? std::nullopt : std::optional{r.error()};
    };
    auto invoke = [](Cursor& c) -> std::optional<DecodeError> {
        auto r = decode_invoke_request(c);
        return r ? std::nullopt : std::optional{r.error()};
    };
    struct Case {
        const char* name;
        Decode decode;
        const char* bytes;
        std::optional<DecodeError> error;
    };
    // The header count 80 94 EB DC 03 is 1000000000 with eight bytes after it: one pair takes
    // four, two empty pairs take the rest, and the fourth pair hits the end. E2 82 is BadUtf8
    // though more bytes follow, because the string's own length ends the sequence. FF FF FF FF 10
    // overflows 32 bits, so it is BadVarint before the enum bound is tested.
    const Case cases[] = {
        {"price_max tag 2", fetch, "03 47 45 54 01 75 00 00 02", DecodeError::BadOption},
        {"price_max tag 1 then nothing", fetch, "03 47 45 54 01 75 00 00 01", DecodeError::UnexpectedEnd},
        {"string longer than what is left", fetch, "05 47 45 54", DecodeError::UnexpectedEnd},
        {"method FF FE", fetch, "02 FF FE 01 75 00 00 00", DecodeError::BadUtf8},
        {"overlong UTF-8", fetch, "02 C0 AF 00 00 00 00", DecodeError::BadUtf8},
        {"UTF-8 surrogate", fetch, "03 ED A0 80 00 00 00 00", DecodeError::BadUtf8},
        {"UTF-8 past U+10FFFF", fetch, "04 F4 90 80 80 00 00 00 00", DecodeError::BadUtf8},
        {"UTF-8 cut inside a sequence", fetch, "02 E2 82 00 00 00 00", DecodeError::BadUtf8},
        {"four-byte UTF-8 accepted", fetch, "04 F0 9F 98 80 00 00 00 00", std::nullopt},
        {"header count 1e9 with eight bytes left", fetch,
         "00 00 80 94 EB DC 03 01 61 01 62 00 00 00 00", DecodeError::UnexpectedEnd},
        {"header count above 2^63", fetch, "00 00 FF FF FF FF FF FF FF FF FF 01 00", DecodeError::UnexpectedEnd},
        {"body longer than what is left", fetch, "00 00 00 05 01 02", DecodeError::UnexpectedEnd},
        {"intent tier 3", delegate, "01 63 01 70 01 03 00", DecodeError::InvalidValue},
        {"intent effort 3", delegate, "01 63 01 70 01 00 03", DecodeError::InvalidValue},
        {"intent tag 2", delegate, "01 63 01 70 02", DecodeError::BadOption},
        {"intent index bad varint", delegate, "01 63 01 70 01 FF FF FF FF 10 00", DecodeError::BadVarint},
        {"no intent", delegate, "01 63 01 70 00", std::nullopt},
        {"llm system tag 1 then bad UTF-8", llm, "00 01 01 FF 00 00", DecodeError::BadUtf8},
        {"llm max_output tag 7", llm, "00 00 07", DecodeError::BadOption},
        {"llm cut before intent", llm, "00 00 00", DecodeError::UnexpectedEnd},
        {"invoke with trailing bytes", invoke, "01 61 00 05 DE AD BE EF", std::nullopt},
        {"invoke glint_max cut", invoke, "01 61 00 80", DecodeError::UnexpectedEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes b = hex(c.bytes);
        Cursor cur{b};
        // Two empty optionals compare equal, so rows without an error pass only if decoding
        // succeeds.
        EXPECT_EQ(c.decode(cur), c.error);
    }
}

TEST(envelope, bytes_after_a_record_are_left_unread) {
    // Splits into action 01 61, empty input 00 and glint_max 05; DE AD belongs to no field and
    // must remain as the two bytes left.
    const Bytes b = hex("01 61 00 05 DE AD");
    Cursor cur{b};
    auto r = decode_invoke_request(cur);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->action, "a");
    EXPECT_TRUE(r->input.empty());
    EXPECT_EQ(r->glint_max, 5u);
    EXPECT_EQ(cur.left(), 2u);
}

TEST(envelope, reservation_never_trusts_the_declared_count) {
    EXPECT_EQ(reserve_hint(1'000'000'000, 8, 64), 0u);
    // One more than the bytes left already gives no reservation, while a count equal to them, as
    // in the next check, is honoured in full.
    EXPECT_EQ(reserve_hint(9, 8, 64), 0u);
    EXPECT_EQ(reserve_hint(8, 8, 64), 8u);
    EXPECT_EQ(reserve_hint(100'000, 1'000'000, 64), 16'384u);  // 1 MiB of 64-byte elements
    // An element of 4 MiB exceeds the 1 MiB cap, so the quotient is 0 and is raised to one
    // element, although three were declared.
    EXPECT_EQ(reserve_hint(3, 1'000'000, std::size_t{4} << 20), 1u);
}

TEST(envelope, malformed_envelope_error) {
    for (const char* label : {"fetch", "delegate", "llm", "invoke", "price"}) {
        const OrnavelError e = malformed_envelope(label);
        EXPECT_EQ(e.kind(), ErrorKind::AbiViolation);
        // malformed_envelope supplies only the part from "bad" onward; the words before it come
        // from the error type's own text.
        EXPECT_EQ(e.text(), std::string("guest violated the ABI: bad ") + label + " request: malformed envelope");
    }
}

TEST(envelope, decode_error_texts) {
    EXPECT_EQ(decode_error_text(DecodeError::UnexpectedEnd), "unexpected end");
    EXPECT_EQ(decode_error_text(DecodeError::BadVarint), "bad varint");
    EXPECT_EQ(decode_error_text(DecodeError::BadBool), "bad bool");
    EXPECT_EQ(decode_error_text(DecodeError::BadUtf8), "bad UTF-8");
    EXPECT_EQ(decode_error_text(DecodeError::BadOption), "bad option");
    EXPECT_EQ(decode_error_text(DecodeError::InvalidValue), "invalid value");
}

TEST(envelope, bool_bytes) {
    // Each row pairs a byte with its expected result, and an empty optional marks a byte that must
    // be refused. Nonzero does not mean true: only 01 does.
    for (auto [byte, expect] : {std::pair{0x00, std::optional{false}}, {0x01, std::optional{true}},
                                {0x02, std::optional<bool>{}}, {0xFF, std::optional<bool>{}}}) {
        const Bytes b{static_cast<std::uint8_t>(byte)};
        Cursor cur{b};
        auto r = read_bool(cur);
        if (expect) {
            EXPECT_EQ(r, *expect);
        } else {
            EXPECT_EQ(r.error(), DecodeError::BadBool);
        }
    }
}

}  // namespace
}  // namespace ornavel
