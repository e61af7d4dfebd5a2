#pragma once
// A tolerant reader of raw module bytes: the header, each section's id and payload, custom-section
// names and the entries of import sections. It works before (and without) validation, so callers can
// look at a module they have not compiled yet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace wasm {

struct RawSection {
    std::uint8_t id = 0;                     // 0 = custom
    std::string_view name;                   // custom sections only: the name bytes
    std::span<const std::uint8_t> payload;   // custom: the bytes after the name; others: the whole payload
    std::size_t offset = 0;                  // of the section id byte in the module
};

// Walks the sections in order. next() yields each section, or none at the end or at the first malformed
// byte; malformed() tells the two apart afterwards.
class SectionWalker {
public:
    explicit SectionWalker(std::span<const std::uint8_t> module);
    std::optional<RawSection> next();
    bool malformed() const { return m_malformed; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
    bool m_malformed = false;
};

struct RawImport {
    std::string_view module;
    std::string_view name;
    std::uint8_t kind = 0;  // 0 func, 1 table, 2 memory, 3 global
};

// Walks the entries of one import section's payload; stops at the end or the first malformed entry.
class ImportWalker {
public:
    explicit ImportWalker(std::span<const std::uint8_t> import_section_payload);
    std::optional<RawImport> next();
    bool malformed() const { return m_malformed; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_pos = 0;
    std::uint32_t m_left = 0;
    bool m_malformed = false;
};

// LEB128 unsigned 32-bit read at pos (advanced); none when malformed or cut short.
std::optional<std::uint32_t> read_u32_leb(std::span<const std::uint8_t> bytes, std::size_t& pos);

}  // namespace wasm
