#pragma once
// What the diagnostics show and copy, and the two commands that open web pages in the browser.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/base/app_ctx.h"
#include "platform/result.h"

namespace korvana {

// The DiagnosticsReport: eleven keys, written in sorted order. `newer_build` is the stale-process fact.
nlohmann::json diagnostics_report(const AppCtx& ctx, bool newer_build);
// The plain text a report attaches; every line ends with a line feed. Log lines go in as the ring
// holds them.
std::string diagnostics_text(const AppCtx& ctx, bool newer_build);
// Both over this process's newer-build check.
nlohmann::json diagnostics_report(const AppCtx& ctx);
std::string diagnostics_text(const AppCtx& ctx);

// Puts the text on the clipboard through `write` (its failure is not reported) and logs that it did.
void copy_diagnostics_with(const AppCtx& ctx, const std::function<Result<void>(std::string_view)>& write);

// "https://" or "http://", exact bytes.
bool is_web_url(std::string_view url);
// The dashboard on the web site; a section of ASCII letters, digits and '-' becomes the fragment,
// anything else is dropped.
std::string dashboard_url(std::string_view web_origin, const std::optional<std::string>& section);

// open_external and open_dashboard: the opener's error text, or "only http(s) URLs".
std::expected<void, std::string> open_web_url(const AppCtx& ctx, std::string_view url);
std::expected<void, std::string> open_dashboard_section(const AppCtx& ctx, const std::optional<std::string>& section);

}  // namespace korvana
