/*
 * Turns the update endpoint's JSON into a checked ReleaseManifest, then decides whether it offers
 * something newer than the running version. Reading checks shapes, the version and the date, and
 * stops at the first error. The decision compares versions before it looks for a package, and
 * prefers the platform's entry to the top-level pair. It takes the entry's fields as strings
 * without testing them again, so a manifest has to come through the reading step first.
 */
#include "account/release_manifest.h"

#include <fmt/format.h>

#include "account/semver.h"

namespace korvana {

namespace {

// The length test comes first, so a short text gives false instead of a read past its end. On
// failure `out` may hold a partial value. Callers ask for at most 4 digits, so the int cannot
// overflow.
bool digits_at(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

// `month` must be 1 to 12, as it indexes the table. By the leap rule 2000 and 2024 have a 29
// February, 1900 and 2025 do not.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// A missing key and an explicit null both give an empty optional; a value of another type is an
// error, not an absence.
Result<std::optional<std::string>> optional_text(const nlohmann::json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return make_error(ErrorCode::invalid_argument, fmt::format("\"{}\" is not a string", key));
    return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

bool is_rfc3339_date_time(std::string_view s) {
    int year, month, day, hour, minute, second;
    // The size test must stay ahead of the direct indexing. 20 is the shortest valid length: 19
    // characters up to the seconds, then "Z".
    if (!digits_at(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits_at(s, 5, 2, month) || s[7] != '-' ||
        !digits_at(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits_at(s, 11, 2, hour) || s[13] != ':' ||
        !digits_at(s, 14, 2, minute) || s[16] != ':' || !digits_at(s, 17, 2, second))
        return false;
    // The month range is tested before days_in_month is called with it. Second 60 is accepted for
    // leap seconds, at any time of day.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 60)
        return false;
    std::size_t i = 19;
    if (s[i] == '.') {
        std::size_t start = ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return false;
    }
    // A fraction may run to the end of the text, leaving no zone to read.
    if (i == s.size()) return false;
    if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
    int oh, om;
    // An offset is exactly six characters, and the length is tested before s[i + 3] is read. In
    // "2026-12-01T10:00:00.5+01:00" i is 21 and the size 27; "+0100" is one short and is refused.
    if ((s[i] != '+' && s[i] != '-') || i + 6 != s.size() || !digits_at(s, i + 1, 2, oh) || s[i + 3] != ':' ||
        !digits_at(s, i + 4, 2, om))
        return false;
    return oh <= 23 && om <= 59;
}

Result<ReleaseManifest> read_release_manifest(const nlohmann::json& doc) {
    if (!doc.is_object()) return make_error(ErrorCode::invalid_argument, "the release document is not an object");
    ReleaseManifest m;
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_string())
        return make_error(ErrorCode::invalid_argument, "the release document has no \"version\" string");
    m.version = version->get<std::string>();
    if (!parse_semver(m.version))
        return make_error(ErrorCode::invalid_argument, fmt::format("\"{}\" is not a semantic version", m.version));
    m.notes = TRY(optional_text(doc, "notes"));
    m.pub_date = TRY(optional_text(doc, "pub_date"));
    if (m.pub_date && !is_rfc3339_date_time(*m.pub_date))
        return make_error(ErrorCode::invalid_argument, fmt::format("\"pub_date\" {} is not an RFC 3339 date-time", *m.pub_date));
    m.url = TRY(optional_text(doc, "url"));
    m.signature = TRY(optional_text(doc, "signature"));
    if (auto p = doc.find("platforms"); p != doc.end() && !p->is_null()) {
        if (!p->is_object()) return make_error(ErrorCode::invalid_argument, "\"platforms\" is not an object");
        // Entries for other platforms are checked too, so one malformed entry refuses the whole
        // document. A missing "url" or "signature" passes here and matters only when this
        // platform's entry is chosen.
        for (const auto& [name, entry] : p->items()) {
            if (!entry.is_object())
                return make_error(ErrorCode::invalid_argument, fmt::format("platform \"{}\" is not an object", name));
            for (const char* key : {"url", "signature"})
                if (entry.contains(key) && !entry[key].is_string())
                    return make_error(ErrorCode::invalid_argument,
                                      fmt::format("\"{}\" of platform \"{}\" is not a string", key, name));
        }
        m.platforms = *p;
    } else if (!m.url || !m.signature) {
        return make_error(ErrorCode::invalid_argument, "the release document has neither \"platforms\" nor \"url\" and \"signature\"");
    }
    return m;
}

Result<std::optional<Release>> newer_release(const ReleaseManifest& m, std::string_view running) {
    auto current = parse_semver(running);
    auto offered = parse_semver(m.version);
    if (!current) return make_error(ErrorCode::internal, fmt::format("the running version {} is not semantic", running));
    if (!offered) return make_error(ErrorCode::invalid_argument, fmt::format("\"{}\" is not a semantic version", m.version));
    // Decided before the lookup, so an older or equal release without an entry for this platform
    // is no error.
    if (compare_semver(*offered, *current) != std::strong_ordering::greater) return std::optional<Release>{};
    // An entry lacking either field is passed over whole: a URL from one place is never paired
    // with a signature from the other.
    if (auto entry = m.platforms.find(update_platform);
        entry != m.platforms.end() && entry->contains("url") && entry->contains("signature"))
        return std::optional<Release>{Release{m.version, (*entry)["url"].get<std::string>(),
                                              (*entry)["signature"].get<std::string>()}};
    if (m.url && m.signature) return std::optional<Release>{Release{m.version, *m.url, *m.signature}};
    return make_error(ErrorCode::not_found, fmt::format("release {} has no entry for {}", m.version, update_platform));
}

}  // namespace korvana
