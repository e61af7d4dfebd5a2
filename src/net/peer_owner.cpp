/*
 * Asks the kernel which user owns the socket at the far end of a connected TCP socket. The
 * addresses from getsockname and getpeername are swapped, so that the request names the peer's
 * socket and not ours, and go out as one sock_diag message. The uid and inode of the reply become
 * the PeerOwner. Each failing step returns early, and a failed netlink exchange passes its own
 * error on.
 */
#include "net/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <string>

#include "platform/netlink.h"

namespace korvana::net {

namespace {

// The number comes in by value, so the caller's errno is read before the string building here can
// change it.
std::unexpected<Error> failure(const char* what, int error) {
    return make_error(ErrorCode::unavailable, std::string("socket owner: ") + what + ": " + std::strerror(error));
}

// The port and address of one end in the byte order inet_diag wants (network order, as stored).
bool put_end(const sockaddr_storage& end, int family, __be16& port, __be32 (&address)[4]) {
    if (end.ss_family != family) return false;
    if (family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(end);
        port = in.sin_port;
        // An IPv4 address fills only the first of the four words; the others keep the zeros from
        // request{}.
        std::memcpy(address, &in.sin_addr, 4);
        return true;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(end);
    port = in6.sin6_port;
    std::memcpy(address, &in6.sin6_addr, 16);
    return true;
}

}  // namespace

Result<PeerOwner> tcp_peer_owner(int connected_fd) {
    sockaddr_storage ours{}, theirs{};
    socklen_t length = sizeof ours;
    if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&ours), &length) != 0) return failure("getsockname", errno);
    // getsockname overwrote length with the size of the address it stored, so the full buffer size
    // is set again.
    length = sizeof theirs;
    if (::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return failure("getpeername", errno);
    const int family = ours.ss_family;
    if (family != AF_INET && family != AF_INET6) return failure("not an internet socket", EAFNOSUPPORT);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 query;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, not a dump
    request.query.sdiag_family = static_cast<__u8>(family);
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = ~0u;
    // The peer's socket: its own end is the connection's far end, its far end is ours.
    inet_diag_sockid& id = request.query.id;
    if (!put_end(theirs, family, id.idiag_sport, id.idiag_src) || !put_end(ours, family, id.idiag_dport, id.idiag_dst))
        return failure("mixed address families", EAFNOSUPPORT);
    // We know the socket by its addresses alone, so the kernel is told not to compare a cookie.
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    auto answer =
        platform::netlink_ask(NETLINK_SOCK_DIAG, std::span{reinterpret_cast<std::uint8_t*>(&request), sizeof request});
    if (!answer) return std::unexpected(std::move(answer).error());
    if (answer->error != 0)
        return failure(answer->error == ENOENT ? "the peer socket is gone" : "inet_diag", answer->error);
    // The size is checked first because the copy below reads a whole inet_diag_msg from the
    // payload.
    if (answer->type != SOCK_DIAG_BY_FAMILY || answer->payload.size() < sizeof(inet_diag_msg))
        return failure("inet_diag", EPROTO);
    inet_diag_msg found;
    std::memcpy(&found, answer->payload.data(), sizeof found);
    return PeerOwner{static_cast<uid_t>(found.idiag_uid), found.idiag_inode != 0};
}

}  // namespace korvana::net
