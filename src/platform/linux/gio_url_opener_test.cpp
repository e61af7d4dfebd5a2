// The real opener against a recording browser: the address arrives unchanged as one argument, and
// a missing handler is an error with GIO's own text.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/fake/temp_dir.h"
#include "platform/url_opener.h"
#include "tests/support/recording_browser.h"

namespace korvana::platform {
namespace {

using namespace std::chrono_literals;

std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(gio_url_opener, hands_the_address_to_the_default_handler_unchanged) {
    // GLib reads the XDG directories once, so the whole process uses these from the start.
    TempDir root;
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
    const auto record = testing_support::install_recording_browser(root / "data", root / "config");

    const std::string url = "https://korvana.test/a b?q='$(touch /tmp/x)'&r=\"`id`\"#frag";
    ASSERT_TRUE(gio_url_opener().open(url));
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (read(record).empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(read(record), url + "\n");

    // No handler for this scheme: GIO's message comes back as the error.
    auto failed = gio_url_opener().open("korvana-nothing-handles-this://x");
    ASSERT_FALSE(failed);
    EXPECT_FALSE(failed.error().message.empty());
}

}  // namespace
}  // namespace korvana::platform
