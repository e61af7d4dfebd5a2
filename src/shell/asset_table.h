#pragma once
// The embedded page table of the shell's bundle (context.h). A header of its own, with standard
// headers only: the packer's generated tables include it, and their compile stays short.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvana::shell {

// One embedded page file, stored Brotli-compressed.
struct AssetEntry {
    std::string_view path;          // key with its leading "/", for example "/index.html"
    std::string_view content_type;
    std::span<const std::uint8_t> brotli;
    std::array<std::uint8_t, 32> sha256{};  // of the raw bytes
    std::size_t raw_size = 0;
};

struct AssetTable {
    std::vector<AssetEntry> entries;  // sorted by path
    // CSP source forms ("'sha256-…'") of the scripts the shell puts into every page.
    std::vector<std::string> global_script_hashes;
    // Per HTML page: hashes of its own inline scripts (none of ours has one).
    std::map<std::string, std::vector<std::string>, std::less<>> page_script_hashes;

    const AssetEntry* find(std::string_view path) const;
    // The raw bytes, decompressed on every call; nothing is cached.
    std::optional<std::vector<std::uint8_t>> read(std::string_view path) const;
};

}  // namespace korvana::shell
