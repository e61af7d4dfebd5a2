#pragma once
// Whose program is at the other end of a TCP connection on this machine, as the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, inet_diag) tell it: the peer's own socket, found by the
// connection's four addresses, with the user it belongs to.
#include <sys/types.h>

#include "platform/result.h"

namespace korvana::net {

struct PeerOwner {
    uid_t uid = 0;
    // The program that made the peer socket still holds it. A socket its program has closed is an
    // orphan that the kernel reports with no inode and uid 0, so its uid says nothing.
    bool held = false;
};

// For an accepted (or connected) TCP socket over IPv4 or IPv6. Fails with ErrorCode::unavailable
// when the kernel does not answer (no socket diagnostics) or no longer knows the peer socket.
Result<PeerOwner> tcp_peer_owner(int connected_fd);

}  // namespace korvana::net
