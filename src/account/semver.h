#pragma once
// Semantic Versioning 2.0 text and order, as the update check compares releases.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvana {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers; empty: a release
    std::vector<std::string> build;  // build metadata identifiers
};

// None unless the whole text is a version by the standard's grammar ("0.7.0", "1.0.0-rc.1+b.5"):
// no "v" prefix, three numbers, no leading zeros in numbers or numeric pre-release identifiers.
std::optional<SemVer> parse_semver(std::string_view text);

// Precedence by the standard (numbers, then a pre-release below its release, identifiers in turn);
// build metadata, which the standard ignores, breaks what would otherwise be a tie: none ranks
// below some, then identifiers in turn like pre-release ones.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace korvana
