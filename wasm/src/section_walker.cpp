/*
 * Walks a WebAssembly binary section by section, and an import section entry by entry, without
 * decoding the rest. SectionWalker checks the header and yields each section as a view, whose
 * payload can be given to ImportWalker when it holds imports. Results point into the caller's
 * bytes, which must outlive them. Both walkers return nothing at the end and on bad input, so the
 * caller must ask malformed() to tell which.
 */
#include "wasm/section_walker.h"

#include <array>

namespace wasm {

// Each byte adds seven bits, lowest first: 80 01 gives 0 + (1 << 7) = 128. On failure pos may
// already have moved.
std::optional<std::uint32_t> read_u32_leb(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    std::uint32_t value = 0;
    for (unsigned i = 0; i < 5; ++i) {
        if (pos >= bytes.size()) return std::nullopt;
        const std::uint8_t b = bytes[pos++];
        if (i == 4 && (b & 0xF0) != 0) return std::nullopt;  // more than 32 bits, or a continuation
        value |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    return std::nullopt;
}

namespace {

constexpr std::array<std::uint8_t, 8> header = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};

// A length-prefixed name inside `bytes` at pos; none when it runs past the end.
std::optional<std::string_view> read_name(std::span<const std::uint8_t> bytes, std::size_t& pos) {
    auto len = read_u32_leb(bytes, pos);
    // Compares with the bytes left instead of adding to pos, so a huge length cannot wrap around.
    if (!len || *len > bytes.size() - pos) return std::nullopt;
    std::string_view s{reinterpret_cast<const char*>(bytes.data() + pos), *len};
    pos += *len;
    return s;
}

}  // namespace

SectionWalker::SectionWalker(std::span<const std::uint8_t> module) : m_bytes{module} {
    // The size test must come first, or the comparison would read past a short input.
    if (module.size() < header.size() || !std::equal(header.begin(), header.end(), module.begin())) {
        m_malformed = true;
        m_pos = module.size();
    } else {
        m_pos = header.size();
    }
}

std::optional<RawSection> SectionWalker::next() {
    if (m_malformed || m_pos >= m_bytes.size()) return std::nullopt;
    RawSection s;
    // The offset is that of the id byte, not of the payload.
    s.offset = m_pos;
    s.id = m_bytes[m_pos++];
    auto size = read_u32_leb(m_bytes, m_pos);
    if (!size || *size > m_bytes.size() - m_pos) {
        m_malformed = true;
        return std::nullopt;
    }
    auto payload = m_bytes.subspan(m_pos, *size);
    m_pos += *size;
    // Custom sections start with a name inside their size; it is split off, so payload holds just
    // what follows.
    if (s.id == 0) {
        std::size_t p = 0;
        auto name = read_name(payload, p);
        if (!name) {
            m_malformed = true;
            return std::nullopt;
        }
        s.name = *name;
        s.payload = payload.subspan(p);
    } else {
        s.payload = payload;
    }
    return s;
}

ImportWalker::ImportWalker(std::span<const std::uint8_t> payload) : m_bytes{payload} {
    auto count = read_u32_leb(m_bytes, m_pos);
    if (!count) m_malformed = true;
    else m_left = *count;
}

// The declared count is not trusted on its own: running out of bytes before it is reached marks
// the input malformed.
std::optional<RawImport> ImportWalker::next() {
    if (m_malformed || m_left == 0) return std::nullopt;
    RawImport imp;
    auto module = read_name(m_bytes, m_pos);
    auto name = module ? read_name(m_bytes, m_pos) : std::nullopt;
    if (!name || m_pos >= m_bytes.size()) {
        m_malformed = true;
        return std::nullopt;
    }
    imp.module = *module;
    imp.name = *name;
    imp.kind = m_bytes[m_pos++];
    // Skip the description so the next entry lines up.
    bool ok = true;
    auto skip_limits = [&] {
        if (m_pos >= m_bytes.size()) return false;
        const std::uint8_t flags = m_bytes[m_pos++];
        if (!read_u32_leb(m_bytes, m_pos)) return false;
        // Bit 0 of the flags says that a maximum follows the minimum.
        if (flags & 0x01) return read_u32_leb(m_bytes, m_pos).has_value();
        return true;
    };
    switch (imp.kind) {
        case 0: ok = read_u32_leb(m_bytes, m_pos).has_value(); break;
        // A table has an element type byte before its limits.
        case 1: ok = m_pos < m_bytes.size() && (++m_pos, skip_limits()); break;
        case 2: ok = skip_limits(); break;
        // A global is two bytes, value type and mutability.
        case 3: ok = m_pos + 2 <= m_bytes.size() && (m_pos += 2, true); break;
        default: ok = false;
    }
    if (!ok) {
        m_malformed = true;
        return std::nullopt;
    }
    --m_left;
    return imp;
}

}  // namespace wasm
