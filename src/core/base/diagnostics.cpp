/*
 * Builds the diagnostics in two forms, a JSON object and plain text, from AppCtx, the build
 * constants and a snapshot of the log ring, and opens web pages through the opener in AppCtx. The
 * overloads without a flag ask newer_build_installed and pass the answer on. A dashboard link is
 * put together by dashboard_url and then takes the same route as any other link, through the
 * scheme check in open_web_url.
 */
#include "core/base/diagnostics.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "build_info.h"
#include "core/base/process_start.h"
#include "platform/url_opener.h"

namespace korvana {

namespace {

// The build time is configured as decimal text; the report carries it as a JSON integer.
std::int64_t build_epoch_seconds() {
    // The whole text must be a number: "12a" stops at the 'a' and gives 0, as do an empty text and
    // one too large for 64 bits.
    std::string_view text = build::build_epoch;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc{} && end == text.data() + text.size() ? value : 0;
}

bool is_section_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

nlohmann::json diagnostics_report(const AppCtx& ctx, bool newer_build) {
    nlohmann::json r = nlohmann::json::object();
    r["backendUrl"] = ctx.backend_url;
    r["build"] = build::build_id;
    r["buildEpoch"] = build_epoch_seconds();
    r["deviceId"] = ctx.device_id;
    r["hotkeyOk"] = ctx.hotkey_ok->load();
    // Null on purpose of the shape: the key stays present in the report, with no answer for it.
    r["inputMonitoringOk"] = nullptr;
    r["logs"] = log_snapshot(ctx.log_ring);
    r["os"] = build::os_name;
    r["popoverOpen"] = ctx.popover_open->load();
    r["staleProcess"] = newer_build;
    r["version"] = build::version;
    return r;
}

std::string diagnostics_text(const AppCtx& ctx, bool newer_build) {
    std::string out = fmt::format("Korvana {} ({}) build {} @ {}\n", build::version, build::os_name, build::build_id,
                                  build::build_epoch);
    out += fmt::format("backend: {}\n", ctx.backend_url);
    out += fmt::format("device: {}\n", ctx.device_id);
    out += fmt::format("hotkey listener ok: {}\n", ctx.hotkey_ok->load() ? "true" : "false");
    if (newer_build) out += "NOTE: a newer build is installed \u2014 this process predates it\n";
    out += "--- logs ---\n";
    for (const std::string& line : log_snapshot(ctx.log_ring)) {
        out += line;
        out += '\n';
    }
    return out;
}

nlohmann::json diagnostics_report(const AppCtx& ctx) { return diagnostics_report(ctx, newer_build_installed()); }
std::string diagnostics_text(const AppCtx& ctx) { return diagnostics_text(ctx, newer_build_installed()); }

void copy_diagnostics_with(const AppCtx& ctx, const std::function<Result<void>(std::string_view)>& write) {
    (void)write(diagnostics_text(ctx));
    write_log(ctx.log_ring, "diagnostics copied to clipboard");
}

bool is_web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

std::string dashboard_url(std::string_view web_origin, const std::optional<std::string>& section) {
    std::string url = fmt::format("{}/dashboard", web_origin);
    if (section && !section->empty()) {
        bool plain = true;
        // The section is appended without escaping, so one odd character drops it whole:
        // "billing-2" gives "/dashboard#billing-2", "a/b" just "/dashboard".
        for (char c : *section) plain = plain && is_section_char(c);
        if (plain) url += "#" + *section;
    }
    return url;
}

std::expected<void, std::string> open_web_url(const AppCtx& ctx, std::string_view url) {
    // The scheme is checked before the opener, so a refused URL gets the same answer whether or
    // not there is an opener.
    if (!is_web_url(url)) return std::unexpected(std::string{"only http(s) URLs"});
    if (ctx.opener == nullptr) return std::unexpected(std::string{"no browser opener in this build"});
    if (auto opened = ctx.opener->open(url); !opened) return std::unexpected(std::move(opened.error().message));
    return {};
}

std::expected<void, std::string> open_dashboard_section(const AppCtx& ctx, const std::optional<std::string>& section) {
    return open_web_url(ctx, dashboard_url(ctx.web_origin, section));
}

}  // namespace korvana
