/*
 * Assembles the context the shell starts from, out of build settings and fixed choices.
 * build_context does the work: it cuts the backend URL down to an origin, writes that origin into
 * the page policy, describes the one popover window, then attaches assets, icon, package data,
 * command authority and bridge script. The thread entry point passes the built-in settings through
 * the same path that tests use with their own.
 */
#include "config/app_config.h"

#include <cmath>
#include <utility>

#include "build_info.h"
#include "shell/gtk/shell_scripts.h"

namespace korvana::config {

BuildSettings built_in_settings() {
    return {build::app_identifier, build::backend_url, build::web_origin, build::updater_pubkey};
}

std::string origin_of(std::string_view url) {
    std::size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const std::string_view scheme = url.substr(0, scheme_end);
    if (scheme != "https" && scheme != "http") return {};
    std::size_t host_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, host_end));
}

std::string content_security_policy(std::string_view backend_origin) {
    // The account-service origin is the only remote host a page may reach; the web-site origin is
    // reached by the native side and the browser only.
    std::string connect = "'self'";
    // An empty origin adds nothing, which leaves connect-src at 'self' alone.
    if (!backend_origin.empty()) connect += " " + std::string(backend_origin);
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
           "font-src 'self'; connect-src " + connect + "; object-src 'none'; base-uri 'none'; "
           "frame-ancestors 'none'";
}

shell::Icon default_window_icon() {
    // A near-white rounded tile, a dark grey "K" glyph and a violet sparkle at the upper right.
    shell::Icon icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
    // Pixels are stored row by row, four bytes each. There is no bounds check, so callers must
    // keep x and y within 0 to 15.
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        const std::size_t i = (static_cast<std::size_t>(y) * 16 + x) * 4;
        icon.rgba[i] = r, icon.rgba[i + 1] = g, icon.rgba[i + 2] = b, icon.rgba[i + 3] = a;
    };
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // cx and cy measure how far a pixel lies inside a corner zone and are 0 elsewhere.
            // Pixel (0,0) gives 9 + 9 = 18, above 9, and stays transparent; (1,1) gives 4 + 4 = 8
            // and is filled.
            const int cx = x < 3 ? 3 - x : (x > 12 ? x - 12 : 0);
            const int cy = y < 3 ? 3 - y : (y > 12 ? y - 12 : 0);
            if (cx * cx + cy * cy <= 9) put(x, y, 0xf4, 0xf4, 0xf6, 0xff);
        }
    for (int y = 4; y <= 12; ++y) {
        put(4, y, 0x3a, 0x3a, 0x40, 0xff);
        put(5, y, 0x3a, 0x3a, 0x40, 0xff);
        // The distance from the middle row opens the two arms of the K: columns 6 and 7 at y = 8,
        // columns 10 and 11 at y = 4 and y = 12.
        const int d = std::abs(y - 8);
        put(6 + d, y, 0x3a, 0x3a, 0x40, 0xff);
        put(7 + d, y, 0x3a, 0x3a, 0x40, 0xff);
    }
    for (int k = -2; k <= 2; ++k) {
        put(12 + k, 3, 0x7c, 0x5c, 0xff, 0xff);
        put(12, 3 + k, 0x7c, 0x5c, 0xff, 0xff);
    }
    return icon;
}

shell::ShellContext build_context(shell::AssetTable assets, const BuildSettings& settings) {
    shell::ShellContext ctx;
    // Must come before the policy is built below, which reads this origin.
    ctx.backend_origin = origin_of(settings.backend_url);

    shell::AppConfig& c = ctx.config;
    c.product_name = "Korvana";
    c.version = build::version;
    c.identifier = settings.identifier;
    c.csp = content_security_policy(ctx.backend_origin);
    c.global_page_interface = true;
    c.updater = {
        {"endpoints", nlohmann::json::array({settings.web_origin + "/updates/latest.json"})},
        {"pubkey", settings.updater_pubkey},
        {"windows", {{"installMode", "passive"}}},
    };

    shell::WindowConfig popover;
    popover.spec.label = "popover";
    popover.spec.page = "index.html";
    popover.spec.title = "Korvana";
    popover.spec.width = 320;
    popover.spec.height = 140;
    popover.spec.visible = false;
    popover.spec.decorations = false;
    popover.spec.transparent = true;
    popover.spec.always_on_top = true;
    popover.spec.skip_taskbar = true;
    popover.spec.resizable = true;
    popover.spec.focus = true;
    // A later share copies its link when the upload lands, which is no longer the key press's gesture.
    popover.spec.page_clipboard = true;
    popover.shadow = false;
    c.windows.push_back(std::move(popover));

    ctx.assets = std::move(assets);
    ctx.default_window_icon = default_window_icon();
    // The numeric version is written by hand next to build::version, so a version change has to
    // update both.
    ctx.package = {"Korvana", build::version, 0, 6, 4, {}, {}};
    ctx.authority = make_command_authority();
    ctx.page_scripts = {generated::bridge_script()};
    return ctx;
}

shell::ShellContext build_generated_context(shell::AssetTable assets) {
    return build_context(std::move(assets), built_in_settings());
}

}  // namespace korvana::config

namespace korvana::config {
shell::ShellContext generated_context_thread(shell::AssetTable assets) { return build_generated_context(std::move(assets)); }
}  // namespace korvana::config
