// The Secret Service store against a real gnome-keyring: the suite starts its own session bus and
// an unlocked keyring in a fresh directory, so it needs nothing from the environment it runs in.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/credential_store.h"
#include "platform/fake/temp_dir.h"

extern char** environ;

namespace korvana::platform {
namespace {

class SecretServiceStore : public testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir();
        auto run = s_dir->path() / "run";
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        ::setenv("XDG_DATA_HOME", (s_dir->path() / "data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
        ::setenv("HOME", s_dir->path().c_str(), 1);
        ::unsetenv("DISPLAY");  // no prompter, no X11 autolaunch of a bus

        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1", nullptr};
        ASSERT_EQ(::posix_spawnp(&s_bus_pid, "dbus-daemon", &fa, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string address;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
        ASSERT_FALSE(address.empty()) << "dbus-daemon gave no address";
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        // Creates the "login" keyring with this password, unlocks it and stays on the bus.
        int rc = std::system("printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets"
                             " >/dev/null 2>&1");
        ASSERT_EQ(rc, 0) << "gnome-keyring-daemon failed";
        // The daemon can return before it owns the Secret Service name; a call made then would make
        // the bus activate a second daemon, which waits for a prompt that never comes.
        bool owned = false;
        for (int i = 0; i < 200 && !owned; ++i) {
            owned = std::system("dbus-send --session --print-reply --dest=org.freedesktop.DBus"
                                " /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner"
                                " string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'") == 0;
            if (!owned) ::usleep(50'000);
        }
        ASSERT_TRUE(owned) << "the keyring never took the Secret Service name";
    }
    static void TearDownTestSuite() {
        // The keyring daemon leaves with the bus.
        if (s_bus_pid > 0) {
            ::kill(s_bus_pid, SIGTERM);
            ::waitpid(s_bus_pid, nullptr, 0);
        }
        delete s_dir;
        s_dir = nullptr;
    }

    static inline TempDir* s_dir = nullptr;
    static inline pid_t s_bus_pid = -1;
};

TEST_F(SecretServiceStore, stores_reads_replaces_and_deletes) {
    auto& store = secret_service_store();
    auto missing = store.get("app.test", "session");
    ASSERT_TRUE(missing.has_value()) << missing.error().message;
    EXPECT_EQ(*missing, std::nullopt);

    const std::string token = "tok-\xC3\xA9-[]{}\"\\ end";
    ASSERT_TRUE(store.set("app.test", "session", token).has_value());
    EXPECT_EQ(store.get("app.test", "session").value(), token);
    // Entries are kept apart by service and by account.
    EXPECT_EQ(store.get("app.other", "session").value(), std::nullopt);
    EXPECT_EQ(store.get("app.test", "client-secrets").value(), std::nullopt);

    ASSERT_TRUE(store.set("app.test", "session", "second").has_value());
    EXPECT_EQ(store.get("app.test", "session").value(), "second");

    ASSERT_TRUE(store.remove("app.test", "session").has_value());
    EXPECT_EQ(store.get("app.test", "session").value(), std::nullopt);
    EXPECT_TRUE(store.remove("app.test", "session").has_value()) << "deleting a missing entry is no error";
}

TEST_F(SecretServiceStore, a_long_json_list_round_trips_exactly) {
    auto& store = secret_service_store();
    std::string list = "[";
    for (int i = 0; i < 200; ++i) {
        if (i) list += ',';
        list += R"({"host":"h)" + std::to_string(i) + R"(.example","name":"k","value":"v\tx"})";
    }
    list += ']';
    ASSERT_TRUE(store.set("app.test", "client-secrets", list).has_value());
    EXPECT_EQ(store.get("app.test", "client-secrets").value(), list);
    EXPECT_FALSE(store.set("app.test", "x", std::string("a\0b", 3)).has_value());
}

}  // namespace
}  // namespace korvana::platform
