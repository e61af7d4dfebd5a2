#pragma once
// The release document of the update endpoint and what the check makes of it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace korvana {

// The one platform entry this build reads.
inline constexpr const char* update_platform = "linux-x86_64";

struct ReleaseManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    nlohmann::json platforms = nlohmann::json::object();  // name -> {"url", "signature"}
    std::optional<std::string> url;                       // a top-level entry serves every platform
    std::optional<std::string> signature;
};

// A release newer than the running version, with what the install needs.
struct Release {
    std::string version;
    std::string url;
    std::string signature;  // base64 of the signature file's text
};

// RFC 3339 date-time ("2026-12-01T10:00:00Z", fractions and offsets allowed).
bool is_rfc3339_date_time(std::string_view text);

// The document read as a manifest; a wrong shape, a version that is not semantic or a date that
// does not parse is an error.
Result<ReleaseManifest> read_release_manifest(const nlohmann::json& document);

// None when the manifest's release is not newer than `running`; an error when it is but has no
// entry for this platform (with both "url" and "signature"), or when `running` does not parse.
Result<std::optional<Release>> newer_release(const ReleaseManifest& manifest, std::string_view running);

}  // namespace korvana
