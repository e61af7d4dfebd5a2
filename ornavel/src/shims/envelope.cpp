/*
 * Converts between envelope bytes and records in both directions. Each decoder pulls its fields
 * from one shared Cursor in wire order, and the first read that fails ends the whole decode with
 * its DecodeError. Lengths go through read_length, which compares them with the bytes left before
 * take advances the cursor, since take checks nothing itself. EnvelopeWriter mirrors this by
 * appending fields to one buffer, so the assignments in a decoder and the calls in its
 * encode_envelope overload must keep the same order. Decoders stop after their last field and
 * leave further bytes in the cursor.
 */
#include "ornavel/src/shims/envelope.h"

#include <fmt/format.h>

#include <algorithm>

// Early return of a decode error (GNU statement expression, as elsewhere in the tree).
namespace ornavel {

// The switch has no default, so a compiler can warn about an enumerator without a text. The final
// return answers for a value outside the enumerators.
std::string_view decode_error_text(DecodeError e) {
    switch (e) {
        case DecodeError::UnexpectedEnd: return "unexpected end";
        case DecodeError::BadVarint: return "bad varint";
        case DecodeError::BadBool: return "bad bool";
        case DecodeError::BadUtf8: return "bad UTF-8";
        case DecodeError::BadOption: return "bad option";
        case DecodeError::InvalidValue: return "invalid value";
    }
    return "invalid value";
}

// The text is the same whatever the DecodeError was, so it names the kind of request but not the
// field or cause.
OrnavelError malformed_envelope(std::string_view label) {
    return err::AbiViolation{fmt::format("bad {} request: {}", label, "malformed envelope")};
}

namespace {

// Reads at most `max_bytes` groups; the last permitted byte must have its continuation bit clear and
// carry no bits beyond the type's width (`last_max`).
Decoded<std::uint64_t> read_varint(Cursor& c, unsigned max_bytes, std::uint8_t last_max) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        if (c.at_end()) return std::unexpected(DecodeError::UnexpectedEnd);
        const std::uint8_t b = c.take(1)[0];
        // Only the bits the type has left may be set in the last group. For u64 that is i = 9 with
        // shift 63, leaving one bit (0x01); for u32 shift 28 leaves four (0x0F); for u16 shift 14
        // leaves two (0x03). These limits are below 0x80, so the same comparison also refuses a
        // continuation bit.
        if (i == max_bytes - 1) {
            if (b > last_max) return std::unexpected(DecodeError::BadVarint);
            return value | (static_cast<std::uint64_t>(b) << (7 * i));
        }
        // Low groups come first: AC 02 gives 0x2C, then 2 << 7, so 44 + 256 = 300. The cast comes
        // before the shift because shifts here reach 56, too far for an int.
        value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
        // Zero padding is accepted, as in 80 00 for 0, so decoding and encoding again need not
        // give the same bytes.
        if ((b & 0x80) == 0) return value;
    }
    return std::unexpected(DecodeError::BadVarint);  // not reached: the last byte always returns
}

Decoded<std::size_t> read_length(Cursor& c) {
    const std::uint64_t n = ORNAVEL_DECODE_TRY(read_varint_u64(c));
    // Compared in 64 bits, before the narrowing, so a huge length cannot wrap to a small one. This
    // check is what meets take's precondition: 05 47 45 54 declares five bytes with three left and
    // fails here.
    if (n > c.left()) return std::unexpected(DecodeError::UnexpectedEnd);
    return static_cast<std::size_t>(n);
}

// Unlike read_length, this sets no bound on the result, so a caller must neither allocate from it
// directly nor assume that many elements follow.
Decoded<std::uint64_t> read_count(Cursor& c) { return read_varint_u64(c); }

// Tag byte of an optional value: false = absent, true = the value follows.
Decoded<bool> read_option_tag(Cursor& c) {
    const std::uint8_t tag = ORNAVEL_DECODE_TRY(read_u8(c));
    if (tag > 1) return std::unexpected(DecodeError::BadOption);
    return tag == 1;
}

template <typename E>
Decoded<E> read_enum3(Cursor& c) {
    const std::uint32_t v = ORNAVEL_DECODE_TRY(read_varint_u32(c));
    // The bound matches the enumerators 0 to 2 of Tier and Effort and must move if either gains
    // one. A value too wide for 32 bits has already failed as BadVarint.
    if (v > 2) return std::unexpected(DecodeError::InvalidValue);
    return static_cast<E>(v);
}

Decoded<Intent> read_intent_value(Cursor& c) {
    Intent i;
    i.tier = ORNAVEL_DECODE_TRY(read_enum3<Tier>(c));
    i.effort = ORNAVEL_DECODE_TRY(read_enum3<Effort>(c));
    return i;
}

Decoded<std::optional<std::uint64_t>> read_optional_u64(Cursor& c) {
    if (!ORNAVEL_DECODE_TRY(read_option_tag(c))) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{ORNAVEL_DECODE_TRY(read_varint_u64(c))};
}

// Tag 1 followed by length 0 gives a present but empty string, which stays distinct from an absent
// one.
Decoded<std::optional<std::string>> read_optional_string(Cursor& c) {
    if (!ORNAVEL_DECODE_TRY(read_option_tag(c))) return std::optional<std::string>{};
    return std::optional<std::string>{ORNAVEL_DECODE_TRY(decode_string(c))};
}

Decoded<HeaderList> read_headers(Cursor& c) {
    const std::uint64_t n = ORNAVEL_DECODE_TRY(read_count(c));
    HeaderList out;
    // Only a hint: a false count reserves nothing, and the loop then ends with UnexpectedEnd,
    // because each pair uses up at least two length bytes.
    out.reserve(reserve_hint(n, c.left(), sizeof(HeaderList::value_type)));
    for (std::uint64_t i = 0; i < n; ++i) {
        std::string name = ORNAVEL_DECODE_TRY(decode_string(c));
        std::string value = ORNAVEL_DECODE_TRY(decode_string(c));
        // Pairs are kept in wire order and repeated names are not merged.
        out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

}  // namespace

std::size_t reserve_hint(std::uint64_t declared, std::size_t left, std::size_t element_size) {
    // A count above the bytes left cannot be met when each element takes at least one byte. The
    // zero test guards the division below.
    if (declared > left || element_size == 0) return 0;
    // For 64-byte elements the cap is 1048576 / 64 = 16384. Elements larger than 1 MiB would give
    // 0, which max raises to 1. The vector can still grow past the cap as real elements arrive.
    const std::size_t cap = std::max<std::size_t>(1, (std::size_t{1} << 20) / element_size);
    return static_cast<std::size_t>(std::min<std::uint64_t>(declared, cap));
}

Decoded<std::uint64_t> read_varint_u64(Cursor& c) { return read_varint(c, 10, 0x01); }

Decoded<std::uint32_t> read_varint_u32(Cursor& c) {
    return static_cast<std::uint32_t>(ORNAVEL_DECODE_TRY(read_varint(c, 5, 0x0F)));
}

Decoded<std::uint16_t> read_varint_u16(Cursor& c) {
    return static_cast<std::uint16_t>(ORNAVEL_DECODE_TRY(read_varint(c, 3, 0x03)));
}

Decoded<std::uint8_t> read_u8(Cursor& c) {
    if (c.at_end()) return std::unexpected(DecodeError::UnexpectedEnd);
    return c.take(1)[0];
}

Decoded<bool> read_bool(Cursor& c) {
    const std::uint8_t b = ORNAVEL_DECODE_TRY(read_u8(c));
    if (b > 1) return std::unexpected(DecodeError::BadBool);
    return b == 1;
}

bool is_valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
        // C0 and C1 are left out because they could only start overlong forms of ASCII. They end
        // in the final else, as do stray continuation bytes 80 to BF and leads from F5 up.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;        // overlong
            if (b == 0xED) hi = 0x9F;        // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;        // overlong
            if (b == 0xF4) hi = 0x8F;        // past U+10FFFF
        } else {
            return false;
        }
        // i < n holds here, so the subtraction cannot wrap, and the test must come before s[i + 1]
        // is read.
        if (n - i < len) return false;
        if (s[i + 1] < lo || s[i + 1] > hi) return false;
        // The second byte was held to its narrower range above, so only the third and fourth are
        // left to check.
        for (std::size_t k = 2; k < len; ++k) {
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return false;
        }
        i += len;
    }
    return true;
}

Decoded<std::string> decode_string(Cursor& c) {
    const std::size_t n = ORNAVEL_DECODE_TRY(read_length(c));
    auto bytes = c.take(n);
    if (!is_valid_utf8(bytes)) return std::unexpected(DecodeError::BadUtf8);
    // Built with an explicit size, so NUL bytes, which are valid UTF-8, survive. The copy does not
    // depend on the input buffer.
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Decoded<Bytes> decode_bytes(Cursor& c) {
    const std::size_t n = ORNAVEL_DECODE_TRY(read_length(c));
    auto bytes = c.take(n);
    return Bytes(bytes.begin(), bytes.end());
}

Decoded<std::optional<Intent>> decode_intent(Cursor& c) {
    if (!ORNAVEL_DECODE_TRY(read_option_tag(c))) return std::optional<Intent>{};
    return std::optional<Intent>{ORNAVEL_DECODE_TRY(read_intent_value(c))};
}

// Checks form only: five zero bytes decode to a request with empty method and URL and no
// price_max. Rules on content belong to the caller.
Decoded<FetchRequest> decode_fetch_request(Cursor& c) {
    FetchRequest r;
    r.method = ORNAVEL_DECODE_TRY(decode_string(c));
    r.url = ORNAVEL_DECODE_TRY(decode_string(c));
    r.headers = ORNAVEL_DECODE_TRY(read_headers(c));
    r.body = ORNAVEL_DECODE_TRY(decode_bytes(c));
    r.price_max = ORNAVEL_DECODE_TRY(read_optional_u64(c));
    return r;
}

Decoded<FetchResponse> decode_fetch_response(Cursor& c) {
    FetchResponse r;
    // Any value up to 65535 passes; there is no check that it is an HTTP status.
    r.status = ORNAVEL_DECODE_TRY(read_varint_u16(c));
    r.headers = ORNAVEL_DECODE_TRY(read_headers(c));
    r.body = ORNAVEL_DECODE_TRY(decode_bytes(c));
    r.glint = ORNAVEL_DECODE_TRY(read_optional_u64(c));
    return r;
}

Decoded<InvokeRequest> decode_invoke_request(Cursor& c) {
    InvokeRequest r;
    r.action = ORNAVEL_DECODE_TRY(decode_string(c));
    r.input = ORNAVEL_DECODE_TRY(decode_bytes(c));
    r.glint_max = ORNAVEL_DECODE_TRY(read_varint_u64(c));
    return r;
}

Decoded<DelegateRequest> decode_delegate_request(Cursor& c) {
    DelegateRequest r;
    r.agent = ORNAVEL_DECODE_TRY(decode_string(c));
    r.prompt = ORNAVEL_DECODE_TRY(decode_string(c));
    r.intent = ORNAVEL_DECODE_TRY(decode_intent(c));
    return r;
}

Decoded<LlmRequest> decode_llm_request(Cursor& c) {
    LlmRequest r;
    r.prompt = ORNAVEL_DECODE_TRY(decode_string(c));
    r.system = ORNAVEL_DECODE_TRY(read_optional_string(c));
    r.max_output_bytes = ORNAVEL_DECODE_TRY(read_optional_u64(c));
    r.intent = ORNAVEL_DECODE_TRY(decode_intent(c));
    return r;
}

Decoded<Seed> decode_seed(Cursor& c) {
    Seed s;
    s.now_unix_ms = ORNAVEL_DECODE_TRY(read_varint_u64(c));
    s.seed = ORNAVEL_DECODE_TRY(read_varint_u64(c));
    return s;
}

// ---- writer --------------------------------------------------------------------------------------------

void EnvelopeWriter::append(const std::uint8_t* p, std::size_t n) {
    const std::size_t at = m_out.size();
    m_out.resize(at + n);
    // An empty view may carry a null pointer, so nothing is copied for n = 0. p must not point
    // into m_out, because the resize above may have moved the buffer.
    if (n != 0) std::copy_n(p, n, m_out.data() + at);
}

void EnvelopeWriter::varint(std::uint64_t v) {
    // Ten groups of seven bits cover 64 bits, so the buffer cannot overflow.
    std::uint8_t buf[10];
    std::size_t n = 0;
    // 300 writes 0x2C | 0x80 = AC and leaves 2, which becomes the final byte 02. For 0 the loop is
    // skipped and a single 00 is written.
    while (v >= 0x80) {
        buf[n++] = static_cast<std::uint8_t>((v & 0x7F) | 0x80);
        v >>= 7;
    }
    buf[n++] = static_cast<std::uint8_t>(v);
    append(buf, n);
}

void EnvelopeWriter::string(std::string_view s) {
    // The length is in bytes, not characters. The text is not checked here, though decode_string
    // refuses it if it is not valid UTF-8.
    varint(s.size());
    append(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

void EnvelopeWriter::bytes(std::span<const std::uint8_t> b) {
    varint(b.size());
    append(b.data(), b.size());
}

void EnvelopeWriter::headers(const HeaderList& h) {
    varint(h.size());
    for (const auto& [name, value] : h) {
        string(name);
        string(value);
    }
}

void EnvelopeWriter::optional_u64(const std::optional<std::uint64_t>& v) {
    // The tag keeps zero apart from absent: a present 0 is written as 01 00, an absent value as
    // 00.
    u8(v ? 1 : 0);
    if (v) varint(*v);
}

void EnvelopeWriter::optional_string(const std::optional<std::string>& v) {
    u8(v ? 1 : 0);
    if (v) string(*v);
}

// Writes no tag; optional_intent adds one, and decode_intent expects it.
void EnvelopeWriter::intent(const Intent& v) {
    varint(static_cast<std::uint64_t>(v.tier));
    varint(static_cast<std::uint64_t>(v.effort));
}

void EnvelopeWriter::optional_intent(const std::optional<Intent>& v) {
    u8(v ? 1 : 0);
    if (v) intent(*v);
}

Bytes encode_envelope(const FetchResponse& r) {
    EnvelopeWriter w;
    w.varint(r.status);
    w.headers(r.headers);
    w.bytes(r.body);
    w.optional_u64(r.glint);
    // take is callable only on an rvalue, hence the move; the buffer is handed over without a
    // copy.
    return std::move(w).take();
}

Bytes encode_envelope(const Seed& s) {
    EnvelopeWriter w;
    w.varint(s.now_unix_ms);
    w.varint(s.seed);
    return std::move(w).take();
}

Bytes encode_envelope(const FetchRequest& r) {
    EnvelopeWriter w;
    w.string(r.method);
    w.string(r.url);
    w.headers(r.headers);
    w.bytes(r.body);
    w.optional_u64(r.price_max);
    return std::move(w).take();
}

Bytes encode_envelope(const InvokeRequest& r) {
    EnvelopeWriter w;
    w.string(r.action);
    w.bytes(r.input);
    w.varint(r.glint_max);
    return std::move(w).take();
}

Bytes encode_envelope(const DelegateRequest& r) {
    EnvelopeWriter w;
    w.string(r.agent);
    w.string(r.prompt);
    w.optional_intent(r.intent);
    return std::move(w).take();
}

Bytes encode_envelope(const LlmRequest& r) {
    EnvelopeWriter w;
    w.string(r.prompt);
    w.optional_string(r.system);
    w.optional_u64(r.max_output_bytes);
    w.optional_intent(r.intent);
    return std::move(w).take();
}

}  // namespace ornavel
