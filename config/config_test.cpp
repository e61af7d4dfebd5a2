/*
 * Pins the configuration that the app is built from: the exact policy text, origin extraction, the
 * command grants and the assembled popover context. The tests call the builders directly with
 * made-up settings, so apart from the version they do not depend on the values of a particular
 * build. A deliberate change to a grant, a window property or the version has to be made here as
 * well.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

namespace korvana::config {
namespace {

// Compares the whole string, so reordering directives or changing a space fails as surely as
// dropping a source.
TEST(config, policy_has_nine_directives_in_order) {
    EXPECT_EQ(content_security_policy("https://api.korvana.test"),
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
              "font-src 'self'; connect-src 'self' https://api.korvana.test; object-src 'none'; base-uri 'none'; "
              "frame-ancestors 'none'");
}

// Covers each way through origin_of: a cut at the path, a URL with no path that is kept whole, a
// scheme other than http or https, and text without "://".
TEST(config, origin_of_keeps_scheme_host_and_port) {
    EXPECT_EQ(origin_of("https://api.korvana.test/v1/x?y"), "https://api.korvana.test");
    EXPECT_EQ(origin_of("http://127.0.0.1:8787"), "http://127.0.0.1:8787");
    EXPECT_EQ(origin_of("ftp://x.test/"), "");
    EXPECT_EQ(origin_of("no scheme"), "");
}

// Each row asks whether a window may run an operation. The refused rows matter most, since they
// catch a grant or a label that was added too broadly.
TEST(config, capability_check_table) {
    const shell::CommandAuthority a = make_command_authority();
    // own tells whether the calling page is one of the application's; allowed is the expected
    // answer.
    struct Case { const char* op; const char* window; bool own; bool allowed; };
    const Case cases[] = {
        {"window.set_size", "popover", true, true},
        {"window.set_position", "popover", true, true},
        {"window.start_dragging", "popover", true, true},
        {"window.current_monitor", "popover", true, true},
        {"window.monitor_from_point", "popover", true, true},
        {"window.inner_size", "popover", true, true},
        {"window.outer_position", "popover", true, true},
        {"window.scale_factor", "popover", true, true},
        {"event.listen", "popover", true, true},
        {"window.close", "feedback", true, true},
        {"window.inner_size", "diagnostics", true, true},
        {"app.version", "diagnostics", true, true},
        {"window.set_size", "burst", true, false},     // burst is outside the capability
        {"event.listen", "burst", true, false},
        {"window.close", "burst", true, false},
        {"window.set_size", "popoverx", true, false},  // labels match exactly
        {"window.set_size", "popover", false, false},  // never from a page that is not ours
        {"window.show", "popover", true, false},
        {"window.hide", "popover", true, false},
        {"window.set_focus", "popover", true, false},
        {"window.set_always_on_top", "popover", true, false},
        {"window.create", "popover", true, false},
        {"webview.create", "popover", true, false},
        {"app.hide", "popover", true, false},
        {"autostart.enable", "popover", true, false},
        {"autostart.is_enabled", "feedback", true, false},
        {"updater.check", "popover", true, false},
        {"updater.download_and_install", "diagnostics", true, false},
        {"", "popover", true, false},
    };
    for (const Case& c : cases) {
        // Names the failing row, because the expectation itself would show only two booleans.
        SCOPED_TRACE(std::string(c.op) + " from " + c.window);
        EXPECT_EQ(a.is_allowed(c.op, c.window, c.own), c.allowed);
    }
}

TEST(config, popover_window_and_identity) {
    const shell::ShellContext ctx = build_context({}, {"app.korvana.test", "https://api.korvana.test", "https://korvana.test", "KEY"});
    // Stops the test here on a wrong count, since the next line indexes element 0.
    ASSERT_EQ(ctx.config.windows.size(), 1u);
    const shell::WindowConfig& w = ctx.config.windows[0];
    EXPECT_EQ(w.spec.label, "popover");
    EXPECT_EQ(w.spec.page, "index.html");
    EXPECT_EQ(w.spec.title, "Korvana");
    EXPECT_EQ(w.spec.width, 320);
    EXPECT_EQ(w.spec.height, 140);
    EXPECT_FALSE(w.spec.visible);
    EXPECT_FALSE(w.spec.decorations);
    EXPECT_TRUE(w.spec.transparent && w.spec.always_on_top && w.spec.skip_taskbar);
    EXPECT_FALSE(w.shadow);
    EXPECT_TRUE(w.spec.page_clipboard);
    EXPECT_EQ(ctx.config.product_name, "Korvana");
    EXPECT_EQ(ctx.package.version, "0.6.4");
    // Folds the three numbers into one: 0 * 100 + 6 * 10 + 4 = 64, which must agree with the
    // version string above.
    EXPECT_EQ(ctx.package.major * 100 + ctx.package.minor * 10 + ctx.package.patch, 64);
    EXPECT_EQ(ctx.config.updater["endpoints"][0], "https://korvana.test/updates/latest.json");
    EXPECT_EQ(ctx.config.updater["pubkey"], "KEY");
    EXPECT_EQ(ctx.config.updater["windows"]["installMode"], "passive");
    ASSERT_EQ(ctx.page_scripts.size(), 1u);
    // Looks only for a word the bridge script must contain, so the script can change without
    // breaking this test.
    EXPECT_NE(ctx.page_scripts[0].find("korvana"), std::string_view::npos);
    ASSERT_TRUE(ctx.default_window_icon);
    // 16 * 16 pixels of 4 bytes make 1024.
    EXPECT_EQ(ctx.default_window_icon->rgba.size(), 1024u);
    // Rounded corners: the corner pixel is clear, the tile's middle is opaque.
    EXPECT_EQ(ctx.default_window_icon->rgba[3], 0);
    // Byte 3 of a pixel is its alpha. Pixel (8,8) starts at (8 * 16 + 8) * 4 = 544, so its alpha
    // is byte 547.
    EXPECT_EQ(ctx.default_window_icon->rgba[(8 * 16 + 8) * 4 + 3], 0xff);
}

}  // namespace
}  // namespace korvana::config
