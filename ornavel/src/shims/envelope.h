#pragma once
// The byte encoding between a guest and the runtime: LEB128 varints, length-prefixed strings and byte
// strings, tagged optionals, counted sequences, records as their fields in order. No schema travels, so
// reader and writer share the record layouts below.
//
// Decoders take outside bytes: they check every length against what is left, never reserve memory from a
// declared count beyond the bytes left, and validate UTF-8 strictly.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ornavel/src/runtime/errors.h"

namespace ornavel {

// ---- records -------------------------------------------------------------------------------------------

enum class Tier : std::uint8_t { Fast = 0, Balanced = 1, Best = 2 };
enum class Effort : std::uint8_t { Low = 0, Medium = 1, High = 2 };

struct Intent {
    Tier tier = Tier::Fast;
    Effort effort = Effort::Low;
    bool operator==(const Intent&) const = default;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Bytes = std::vector<std::uint8_t>;

struct FetchRequest {
    std::string method;
    std::string url;
    HeaderList headers;
    Bytes body;
    std::optional<std::uint64_t> price_max;
    bool operator==(const FetchRequest&) const = default;
};

struct FetchResponse {
    std::uint16_t status = 0;
    HeaderList headers;
    Bytes body;
    std::optional<std::uint64_t> glint;
    bool operator==(const FetchResponse&) const = default;
};

struct InvokeRequest {
    std::string action;
    Bytes input;
    std::uint64_t glint_max = 0;
    bool operator==(const InvokeRequest&) const = default;
};

struct DelegateRequest {
    std::string agent;
    std::string prompt;
    std::optional<Intent> intent;
    bool operator==(const DelegateRequest&) const = default;
};

struct LlmRequest {
    std::string prompt;
    std::optional<std::string> system;
    std::optional<std::uint64_t> max_output_bytes;
    std::optional<Intent> intent;
    bool operator==(const LlmRequest&) const = default;
};

struct Seed {
    std::uint64_t now_unix_ms = 0;
    std::uint64_t seed = 0;
    bool operator==(const Seed&) const = default;
};

// Host-side records: what the embedding host hands the runtime; never encoded.
struct Delegation {
    std::string text;
    std::optional<std::uint64_t> glint;      // present: the host priced it itself
    std::optional<std::string> served_by;
};
struct LlmChunk {
    std::string text;
    std::optional<std::uint64_t> glint;      // absent: priced per started KiB
};
struct InvokeResponse {
    Bytes output;
    std::uint64_t glint = 0;
};
struct LogRecord {
    std::uint64_t at_fuel = 0;
    Bytes bytes;
};

// ---- decoding ------------------------------------------------------------------------------------------

enum class DecodeError : std::uint8_t { UnexpectedEnd, BadVarint, BadBool, BadUtf8, BadOption, InvalidValue };

// "unexpected end", "bad varint", ...: for logs and tests; never shown to a guest or a user.
std::string_view decode_error_text(DecodeError e);

template <typename T>
using Decoded = std::expected<T, DecodeError>;

// Propagates a decode error or yields the value (GNU statement expression), for the record readers.
#define ORNAVEL_DECODE_TRY(expr)                                                   \
    __extension__({                                                                \
        auto&& dec_r_ = (expr);                                                    \
        if (!dec_r_) [[unlikely]] return std::unexpected(dec_r_.error());          \
        std::move(dec_r_).value();                                                 \
    })

// A read position over borrowed bytes; decoders advance it past what they consume.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : m_pos{bytes.data()}, m_end{bytes.data() + bytes.size()} {}
    std::size_t left() const { return static_cast<std::size_t>(m_end - m_pos); }
    bool at_end() const { return m_pos == m_end; }
    const std::uint8_t* position() const { return m_pos; }
    // Takes the next `n` bytes; the caller has checked left() >= n.
    std::span<const std::uint8_t> take(std::size_t n) {
        std::span<const std::uint8_t> s{m_pos, n};
        m_pos += n;
        return s;
    }

private:
    const std::uint8_t* m_pos;
    const std::uint8_t* m_end;
};

Decoded<std::uint64_t> read_varint_u64(Cursor& c);  // also lengths and counts; at most 10 bytes
Decoded<std::uint32_t> read_varint_u32(Cursor& c);  // at most 5 bytes, the fifth at most 0x0F
Decoded<std::uint16_t> read_varint_u16(Cursor& c);  // at most 3 bytes, the third at most 0x03
Decoded<std::uint8_t> read_u8(Cursor& c);
Decoded<bool> read_bool(Cursor& c);
Decoded<std::string> decode_string(Cursor& c);
Decoded<Bytes> decode_bytes(Cursor& c);
Decoded<std::optional<Intent>> decode_intent(Cursor& c);

Decoded<FetchRequest> decode_fetch_request(Cursor& c);
Decoded<FetchResponse> decode_fetch_response(Cursor& c);
Decoded<InvokeRequest> decode_invoke_request(Cursor& c);
Decoded<DelegateRequest> decode_delegate_request(Cursor& c);
Decoded<LlmRequest> decode_llm_request(Cursor& c);
Decoded<Seed> decode_seed(Cursor& c);

// How many elements to reserve before reading `declared` of them with `left` input bytes remaining:
// nothing when the count cannot be honest, else at most 1 MiB worth of elements.
std::size_t reserve_hint(std::uint64_t declared, std::size_t left, std::size_t element_size);

// The error a host function raises when its request does not decode; `label` is "fetch", "delegate",
// "llm", "invoke" or "price".
OrnavelError malformed_envelope(std::string_view label);

// True when `bytes` are well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// ---- encoding ------------------------------------------------------------------------------------------

// Appends values to one growable buffer, shortest varints always. Cannot fail.
class EnvelopeWriter {
public:
    void varint(std::uint64_t v);
    void u8(std::uint8_t v) { m_out.push_back(v); }
    void boolean(bool v) { m_out.push_back(v ? 1 : 0); }
    void string(std::string_view s);
    void bytes(std::span<const std::uint8_t> b);
    void headers(const HeaderList& h);
    void optional_u64(const std::optional<std::uint64_t>& v);
    void optional_string(const std::optional<std::string>& v);
    void optional_intent(const std::optional<Intent>& v);
    void intent(const Intent& v);

    const Bytes& data() const& { return m_out; }
    Bytes take() && { return std::move(m_out); }

private:
    void append(const std::uint8_t* p, std::size_t n);
    Bytes m_out;
};

Bytes encode_envelope(const FetchResponse& r);
Bytes encode_envelope(const Seed& s);
Bytes encode_envelope(const FetchRequest& r);
Bytes encode_envelope(const InvokeRequest& r);
Bytes encode_envelope(const DelegateRequest& r);
Bytes encode_envelope(const LlmRequest& r);

}  // namespace ornavel
