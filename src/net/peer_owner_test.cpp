#include "net/peer_owner.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/loopback.h"
#include "tests/support/other_user.h"

namespace korvana::net {
namespace {

// An accepted connection, closed with the test.
struct Accepted {
    int fd = -1;
    ~Accepted() {
        if (fd >= 0) ::close(fd);
    }
};

// The three peers a loopback server meets: a program of our own user, one of another user that still
// holds its socket, and one that closed its socket before the server looked (the kernel keeps an
// orphan that reports uid 0, which would pass for root's).
TEST(peer_owner, names_the_user_holding_the_other_end) {
    auto listener = testing::listen_on();
    ASSERT_TRUE(listener.ok);
    const int own = testing::connect_to(listener.port);
    ASSERT_GE(own, 0);
    Accepted mine{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    auto owner = tcp_peer_owner(mine.fd);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(owner->uid, ::geteuid());
    EXPECT_TRUE(owner->held);
    ::close(own);

    if (!testing::can_act_as_other_user()) GTEST_SKIP() << "connecting as another user needs root";
    testing::OtherUserAnswer held;
    std::thread other([&] { held = testing::request_as(testing::other_uid, listener.port, "x"); });
    {
        Accepted theirs{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
        auto other_owner = tcp_peer_owner(theirs.fd);
        ASSERT_TRUE(other_owner) << other_owner.error().message;
        EXPECT_EQ(other_owner->uid, testing::other_uid);
        EXPECT_TRUE(other_owner->held);
    }  // closing ours lets the child's read end
    other.join();
    EXPECT_TRUE(held.ran);

    const auto closed = testing::request_as(testing::other_uid, listener.port, "x", /*close_at_once=*/true);
    ASSERT_TRUE(closed.ran);
    Accepted orphan{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    auto orphan_owner = tcp_peer_owner(orphan.fd);
    ASSERT_TRUE(orphan_owner) << orphan_owner.error().message;
    EXPECT_FALSE(orphan_owner->held) << "uid " << orphan_owner->uid;
    ::close(listener.fd);
}

}  // namespace
}  // namespace korvana::net
