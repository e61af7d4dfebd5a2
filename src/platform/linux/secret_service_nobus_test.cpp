// Without a Secret Service every call fails at once; nothing falls back to a file.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "platform/fake/temp_dir.h"

namespace korvana::platform {
namespace {

// The bus address names a socket path inside the fresh directory where nothing listens, so
// connecting fails at once.
TEST(secret_service_store, without_a_session_bus_every_call_is_an_error) {
    TempDir tmp;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (tmp / "no-bus").string()).c_str(), 1);
    ::unsetenv("DISPLAY");
    ::setenv("HOME", tmp.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", tmp.path().c_str(), 1);
    // The environment is set before this first use of the store, since GLib keeps the session bus
    // connection it once made for the process.
    auto& store = secret_service_store();
    auto got = store.get("app.test", "session");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ErrorCode::unavailable);
    EXPECT_FALSE(store.set("app.test", "session", "t").has_value());
    EXPECT_FALSE(store.remove("app.test", "session").has_value());
    // HOME and XDG_DATA_HOME point here, so a fallback file written under either would be counted,
    // and so would a directory.
    int files = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) ++files;
    EXPECT_EQ(files, 0) << "no plaintext copy anywhere";
}

}  // namespace
}  // namespace korvana::platform
