/*
 * Exercises the lock, the hand-over and the choice of runtime directory against real files and
 * sockets, with both roles living in one process. That works because flock treats two separate
 * opens of the lock file as rivals even within a process. Results arrive on the listener thread,
 * so the tests collect them under a mutex and poll with a time limit. The directory tests change
 * environment variables, which the whole process shares.
 */
#include "shell/gtk/single_instance.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>


namespace korvana::shell {
namespace {

// The process id keeps parallel runs apart, and removing leftovers first means that no old lock or
// socket file from a reused id is seen.
std::filesystem::path scratch(const char* name) {
    auto p = std::filesystem::temp_directory_path() / (std::string("korvana-si-") + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(p);
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), 0700);
    return p;
}

// Follows one message from hand_over through the socket to the callback; the argument with a space
// shows that arguments are not split or joined on the way.
TEST(single_instance, second_acquire_hands_over_to_the_first) {
    const auto dir = scratch("handover");
    auto first = SingleInstance::acquire(dir);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ((*first)->role(), SingleInstance::Role::primary);
    std::mutex mu;
    std::vector<Handover> got;
    (*first)->listen([&](Handover h) { std::lock_guard l{mu}; got.push_back(std::move(h)); });

    auto second = SingleInstance::acquire(dir);
    ASSERT_TRUE(second);
    ASSERT_EQ((*second)->role(), SingleInstance::Role::secondary);
    ASSERT_TRUE((*second)->hand_over({{"--flag", "two words"}, "/some/where"}));
    for (int i = 0; i < 2000; ++i) {  // at least 20 s: only a failure waits that long
        { std::lock_guard l{mu}; if (!got.empty()) break; }
        // The mutex is released before each sleep, so the listener can get in to store the
        // message.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard l{mu};
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"--flag", "two words"}));
    EXPECT_EQ(got[0].cwd, "/some/where");
}

// Sends three bad messages and then a good one, which shows that a drop does not stop the
// listener.
TEST(single_instance, a_dropped_hand_over_is_reported_with_its_reason) {
    const auto dir = scratch("dropped");
    auto first = SingleInstance::acquire(dir);
    ASSERT_TRUE(first) << first.error().message;
    std::mutex mu;
    std::vector<std::string> dropped;
    int delivered = 0;
    (*first)->listen([&](Handover) { std::lock_guard l{mu}; ++delivered; },
                     [&](std::string why) { std::lock_guard l{mu}; dropped.push_back(std::move(why)); });
    // Writes to the socket directly because hand_over builds valid JSON and refuses oversized
    // messages itself, so it could not produce these cases.
    auto send_raw = [&](const std::string& bytes) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, (dir / "instance.sock").c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(fd);
    };
    send_raw("not json");
    // This parses as JSON, but args is a string, so the conversion to a list throws and it is
    // reported as malformed too.
    send_raw(R"({"args":"not a list","cwd":"/"})");
    // The padding alone is 70 * 1024 = 71680 bytes, above the limit of 65536. The listener may
    // close before reading it all, which is why send_raw tolerates a failed send.
    send_raw(R"({"args":[],"cwd":")" + std::string(70 * 1024, 'x') + R"("})");
    auto second = SingleInstance::acquire(dir);
    ASSERT_TRUE(second);
    ASSERT_TRUE((*second)->hand_over({{}, "/"}));
    for (int i = 0; i < 2000; ++i) {
        { std::lock_guard l{mu}; if (dropped.size() + delivered >= 4) break; }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard l{mu};
    // The order is fixed because one thread serves the connections in the order in which they were
    // made.
    EXPECT_EQ(dropped, (std::vector<std::string>{"malformed", "malformed", "larger than 64 KiB"}));
    EXPECT_EQ(delivered, 1) << "a good hand-over is delivered, not reported";
}

// The inner scope destroys the first primary. Its lock file stays on disk, so this also shows that
// the lock counts and not the file's existence.
TEST(single_instance, lock_is_released_with_the_primary) {
    const auto dir = scratch("release");
    { auto first = SingleInstance::acquire(dir); ASSERT_TRUE(first); }
    auto again = SingleInstance::acquire(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->role(), SingleInstance::Role::primary);
}

TEST(single_instance, runtime_dir_of_another_shape_is_refused) {
    const auto base = scratch("runtime");
    // The link points to a real directory, so only a check that does not follow links can refuse
    // it.
    std::filesystem::create_symlink("/tmp", base / "app.korvana.test");
    setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    EXPECT_FALSE(instance_dir("app.korvana.test"));  // a link is not our private directory
    auto ok = instance_dir("app.other.test");
    ASSERT_TRUE(ok);
    struct stat st{};
    ASSERT_EQ(::stat(ok->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without a runtime directory the shared temporary directory is used, where anyone can take our
// name first: single instance must hold all the same.
TEST(single_instance, a_shared_tmp_name_taken_by_another_keeps_single_instance) {
    const auto base = scratch("unowned");
    const auto tmp = base / "tmp";
    std::filesystem::create_directories(tmp);
    std::filesystem::create_directories(base / "elsewhere");
    const auto taken = tmp / ("korvana-" + std::to_string(::getuid()));
    // Copied into a string because the later setenv may invalidate the pointer that getenv
    // returned.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    struct Setup {
        const char* name;
        std::function<bool()> take;  // false: cannot be set up here
    };
    const Setup setups[] = {
        {"a link planted under our name", [&] {
             std::filesystem::create_symlink(base / "elsewhere", taken);
             return true;
         }},
        {"a directory of another user", [&] {
             std::filesystem::create_directory(taken);
             // Without root the && stops before chown and the case is skipped.
             return ::getuid() == 0 && ::chown(taken.c_str(), 65534, 65534) == 0;  // only root can give it away
         }},
    };
    for (const auto& s : setups) {
        SCOPED_TRACE(s.name);
        // For a symbolic link, remove_all deletes the link and leaves its target alone.
        std::filesystem::remove_all(taken);
        std::filesystem::remove_all(base / "home");
        std::filesystem::create_directories(base / "home");
        if (!s.take()) continue;
        unsetenv("XDG_RUNTIME_DIR");
        setenv("TMPDIR", tmp.c_str(), 1);
        setenv("HOME", (base / "home").c_str(), 1);
        auto first = instance_dir("app.korvana.test");
        auto second = instance_dir("app.korvana.test");
        // Cleared before the assertions, since a failing ASSERT returns from the test at once.
        unsetenv("TMPDIR");
        ASSERT_TRUE(first) << first.error().message;
        ASSERT_TRUE(second);
        EXPECT_EQ(*first, *second) << "both launches must meet in the same place";
        // rfind with position 0 can match only at the start, so this tests that the path lies
        // under the temporary home.
        EXPECT_EQ(first->string().rfind((base / "home").string(), 0), 0u) << *first;
        struct stat st{};
        // The parent is the fallback directory itself, which has to be private as well.
        ASSERT_EQ(::stat(first->parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(st.st_uid, ::getuid());
        // Must stay alive while the next acquire runs, or that one would become primary too.
        auto primary = SingleInstance::acquire(*first);
        ASSERT_TRUE(primary);
        auto secondary = SingleInstance::acquire(*second);
        ASSERT_TRUE(secondary);
        EXPECT_EQ((*primary)->role(), SingleInstance::Role::primary);
        EXPECT_EQ((*secondary)->role(), SingleInstance::Role::secondary);
    }
    setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace korvana::shell
