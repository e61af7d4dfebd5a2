/*
 * Checks how a program path and its arguments become the Exec value of a desktop entry, and how
 * that entry appears and disappears as a file. The quoting cases compare strings only. The other
 * two tests work below a temporary directory of their own, so the user's real autostart entries
 * stay untouched.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include "platform/fake/temp_dir.h"
#include "platform/files.h"

namespace korvana::platform {
namespace {

TEST(autostart, desktop_entry_quoting) {
    struct Case { const char* name; std::string exe; std::vector<std::string> args; std::string want; };
    // Two layers of escaping add up: a quote in the path becomes \" and then \\", while one
    // backslash becomes two and then four.
    const Case cases[] = {
        {"plain", "/usr/bin/korvana", {}, R"("/usr/bin/korvana")"},
        {"blank in the path", "/opt/my apps/korvana", {}, R"("/opt/my apps/korvana")"},
        {"reserved characters take a backslash, doubled by the entry escaping", "/o/a\"b$c`d\\e", {},
         R"("/o/a\\"b\\$c\\`d\\\\e")"},
        {"percent is a field code", "/o/100%", {"--x=%u"}, R"("/o/100%%" "--x=%%u")"},
        {"empty argument", "/bin/k", {""}, R"("/bin/k" "")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktop_exec_line(c.exe, c.args).value(), c.want);
    }
    EXPECT_FALSE(desktop_exec_line("/bin/k", {"a\nb"}).has_value());
    EXPECT_FALSE(desktop_exec_line("relative/k", {}).has_value());
}

TEST(autostart, enable_writes_the_entry_and_disable_removes_it) {
    TempDir tmp;
    // The test creates neither level, so enable() has to make both.
    auto dir = tmp / "config" / "autostart";
    auto a = make_xdg_autostart(dir, "app.korvana.desktop", "Korvana", "/usr/bin/korvana", {});
    EXPECT_FALSE(a->is_enabled().value());
    EXPECT_TRUE(a->disable().has_value()) << "disabling what is off is fine";
    ASSERT_TRUE(a->enable().has_value());
    EXPECT_TRUE(a->is_enabled().value());
    // The suffix is appended even to an id that already ends in .desktop, hence the doubled name.
    EXPECT_EQ(read_file(dir / "app.korvana.desktop.desktop").value(),
              "[Desktop Entry]\nType=Application\nName=Korvana\nExec=\"/usr/bin/korvana\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    ASSERT_TRUE(a->disable().has_value());
    EXPECT_FALSE(a->is_enabled().value());
    EXPECT_FALSE(std::filesystem::exists(dir / "app.korvana.desktop.desktop"));
}

TEST(autostart, enable_fails_with_a_text_when_the_directory_cannot_be_made) {
    TempDir tmp;
    ASSERT_TRUE(write_file_atomic(tmp / "file", "x").has_value());
    // A regular file sits where the parent directory would be, so creation fails even for root.
    auto a = make_xdg_autostart(tmp / "file" / "autostart", "id", "Korvana", "/usr/bin/korvana", {});
    auto r = a->enable();
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
}

}  // namespace
}  // namespace korvana::platform
