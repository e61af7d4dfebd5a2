/*
 * Table-driven tests of version parsing and ordering, and of the release document check built on
 * them. The document cases go through both steps, reading and then comparing with a fixed running
 * version, and reduce the result to one word or the package URL. The date forms are also tested
 * directly, without a document around them.
 */
#include "account/semver.h"

#include <gtest/gtest.h>

#include "account/release_manifest.h"

namespace korvana {
namespace {

TEST(semver, parses_only_whole_versions) {
    struct Case { const char* text; bool ok; };
    // "-1.0.0" is refused by way of the pre-release split: the '-' at position 0 leaves an empty
    // core, which has no first number. "1.0.0-é" fails because its bytes are outside the ASCII
    // letters, digits and hyphen.
    const Case cases[] = {
        {"0.7.0", true}, {"1.0.0-rc.1+build.5", true}, {"1.0.0+20261201", true}, {"1.0.0-0.3.7", true},
        {"1.0.0-x-y.z--", true}, {"1.0.0+001", true},  // leading zeros are fine in build metadata
        {"v0.7.0", false}, {"0.7", false}, {"01.0.0", false}, {"0.07.0", false}, {"1.0.0-01", false},
        {"1.0.0-", false}, {"1.0.0+", false}, {"1.0.0-a..b", false}, {"1.0.0 ", false}, {"", false},
        {"1.0.0.0", false}, {"1.0.0-é", false}, {"99999999999999999999.0.0", false}, {"-1.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_semver(c.text).has_value(), c.ok);
    }
}

// Both texts have to be valid versions, as the parsed values are dereferenced whatever the
// expectation above records.
std::strong_ordering cmp(const char* a, const char* b) {
    auto x = parse_semver(a), y = parse_semver(b);
    EXPECT_TRUE(x && y) << a << " " << b;
    return compare_semver(*x, *y);
}

TEST(semver, orders_by_precedence_then_build_metadata) {
    // Each is strictly below the next.
    const char* ascending[] = {"0.6.3",           "0.6.4-alpha",     "0.6.4-alpha.1", "0.6.4-alpha.beta",
                               "0.6.4-beta",      "0.6.4-beta.2",    "0.6.4-beta.11", "0.6.4-rc.1",
                               "0.6.4",           "0.6.4+build.1",   "0.6.4+build.2", "0.6.4+build.10",
                               "0.6.4+build.x",   "0.6.5-beta.1",    "0.6.5",         "0.7.0",
                               "0.10.0",          "1.0.0",           "10.0.0"};
    // Only neighbours are compared, each pair in both directions, so a comparison that is not
    // symmetric shows up. A new version has to go in at its exact rank. The list covers the places
    // where byte order would mislead: beta.2 before beta.11, build.2 before build.10, 0.7.0 before
    // 0.10.0.
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(std::string{ascending[i]} + " < " + ascending[i + 1]);
        EXPECT_EQ(cmp(ascending[i], ascending[i + 1]), std::strong_ordering::less);
        EXPECT_EQ(cmp(ascending[i + 1], ascending[i]), std::strong_ordering::greater);
    }
    // Equality needs the build metadata to match as well, since a difference there breaks the tie.
    EXPECT_EQ(cmp("1.2.3-rc.1+b", "1.2.3-rc.1+b"), std::strong_ordering::equal);
}

// What the check makes of a release document, with this build at 0.6.4.
TEST(release_manifest, newer_releases_and_platform_entries) {
    using nlohmann::json;
    // The signature only has to be a string here; nothing in these tests decodes or verifies it.
    const json entry = {{"url", "https://korvana.test/p"}, {"signature", "c2ln"}};
    struct Case {
        const char* name;
        json document;
        const char* outcome;  // "none", "error", or the package URL found
    };
    // The two URLs, ending in /p and /top, show which source was used. Errors come from either
    // step: "no entry at all" already fails in reading, while "only other platforms" reads well
    // and fails when this platform's entry is looked up. The 0.6.0 case has an empty "platforms"
    // object, which is enough for reading, and then ends as "none" because the version is compared
    // first.
    const Case cases[] = {
        {"same version", {{"version", "0.6.4"}, {"platforms", {{"linux-x86_64", entry}}}}, "none"},
        {"older", {{"version", "0.6.3"}, {"platforms", {{"linux-x86_64", entry}}}}, "none"},
        {"pre-release of ours", {{"version", "0.6.4-rc.1"}, {"platforms", {{"linux-x86_64", entry}}}}, "none"},
        {"pre-release above", {{"version", "0.6.5-beta.1"}, {"platforms", {{"linux-x86_64", entry}}}}, "https://korvana.test/p"},
        {"minor", {{"version", "0.7.0"}, {"platforms", {{"linux-x86_64", entry}}}}, "https://korvana.test/p"},
        {"build metadata breaks the tie", {{"version", "0.6.4+2"}, {"platforms", {{"linux-x86_64", entry}}}}, "https://korvana.test/p"},
        {"top-level entry", {{"version", "0.7.0"}, {"url", "https://korvana.test/top"}, {"signature", "c2ln"}}, "https://korvana.test/top"},
        {"platform entry wins over top level",
         {{"version", "0.7.0"}, {"url", "https://korvana.test/top"}, {"signature", "c2ln"}, {"platforms", {{"linux-x86_64", entry}}}},
         "https://korvana.test/p"},
        {"only other platforms", {{"version", "0.7.0"}, {"platforms", {{"windows-x86_64", entry}, {"linux-aarch64", entry}}}}, "error"},
        {"entry without signature falls back",
         {{"version", "0.7.0"}, {"url", "https://korvana.test/top"}, {"signature", "c2ln"},
          {"platforms", {{"linux-x86_64", {{"url", "https://korvana.test/p"}}}}}},
         "https://korvana.test/top"},
        {"older release lacking our entry is just not newer", {{"version", "0.6.0"}, {"platforms", json::object()}}, "none"},
        {"pub_date", {{"version", "0.7.0"}, {"pub_date", "2026-12-01T10:00:00.5+01:00"}, {"platforms", {{"linux-x86_64", entry}}}}, "https://korvana.test/p"},
        {"bad pub_date", {{"version", "0.7.0"}, {"pub_date", "1 Dec 2026"}, {"platforms", {{"linux-x86_64", entry}}}}, "error"},
        {"impossible date", {{"version", "0.7.0"}, {"pub_date", "2026-02-30T10:00:00Z"}, {"platforms", {{"linux-x86_64", entry}}}}, "error"},
        {"v prefix", {{"version", "v0.7.0"}, {"platforms", {{"linux-x86_64", entry}}}}, "error"},
        {"version a number", {{"version", 7}, {"platforms", {{"linux-x86_64", entry}}}}, "error"},
        {"no version", {{"platforms", {{"linux-x86_64", entry}}}}, "error"},
        {"no entry at all", {{"version", "0.7.0"}}, "error"},
        {"url not a string", {{"version", "0.7.0"}, {"platforms", {{"linux-x86_64", {{"url", 1}, {"signature", "c2ln"}}}}}}, "error"},
        {"platforms an array", {{"version", "0.7.0"}, {"platforms", json::array()}}, "error"},
        {"not an object", json::array({1}), "error"},
        {"notes not text", {{"version", "0.7.0"}, {"notes", 3}, {"platforms", {{"linux-x86_64", entry}}}}, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto manifest = read_release_manifest(c.document);
        std::string outcome;
        if (!manifest) {
            outcome = "error";
        } else {
            auto release = newer_release(*manifest, "0.6.4");
            // Two layers to unwrap: an empty Result is an error, an empty optional inside it means
            // nothing newer, and only then is there a release with a URL.
            outcome = !release ? "error" : !*release ? "none" : (*release)->url;
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(release_manifest, rfc3339_forms) {
    struct Case { const char* text; bool ok; };
    // The leap-day case joins three rules: 29 February in 2024, second 60 and a negative offset.
    // "2026-12-01T10:00:00" has 19 characters and fails the minimum length of 20, ".Z" has no
    // digit in its fraction, and "+0100" lacks the colon, which makes it one character too short
    // for an offset.
    const Case cases[] = {
        {"2026-12-01T10:00:00Z", true}, {"2026-12-01t10:00:00z", true}, {"2024-02-29T23:59:60-05:30", true},
        {"2026-12-01T10:00:00.123456789Z", true}, {"2026-12-01T10:00:00", false}, {"2026-12-01 10:00:00Z", false},
        {"2025-02-29T10:00:00Z", false}, {"2026-13-01T10:00:00Z", false}, {"2026-12-01T24:00:00Z", false},
        {"2026-12-01T10:00:00.Z", false}, {"2026-12-01T10:00:00+0100", false}, {"2026-12-01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(is_rfc3339_date_time(c.text), c.ok);
    }
}

}  // namespace
}  // namespace korvana
