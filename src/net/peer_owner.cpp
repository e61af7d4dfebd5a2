#include "net/peer_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvana::net {

namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd{fd} {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

std::unexpected<Error> failure(const char* what, int error) {
    return make_error(ErrorCode::unavailable, std::string("socket owner: ") + what + ": " + std::strerror(error));
}

// The port and address of one end in the byte order inet_diag wants (network order, as stored).
bool put_end(const sockaddr_storage& end, int family, __be16& port, __be32 (&address)[4]) {
    if (end.ss_family != family) return false;
    if (family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(end);
        port = in.sin_port;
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
    request.header.nlmsg_seq = 1;
    request.query.sdiag_family = static_cast<__u8>(family);
    request.query.sdiag_protocol = IPPROTO_TCP;
    request.query.idiag_states = ~0u;
    // The peer's socket: its own end is the connection's far end, its far end is ours.
    inet_diag_sockid& id = request.query.id;
    if (!put_end(theirs, family, id.idiag_sport, id.idiag_src) || !put_end(ours, family, id.idiag_dport, id.idiag_dst))
        return failure("mixed address families", EAFNOSUPPORT);
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (sock.get() < 0) return failure("netlink", errno);
    // The kernel answers at once; the limit only keeps a wedged socket from holding the server's loop.
    const timeval limit{1, 0};
    (void)::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return failure("netlink", errno);

    alignas(nlmsghdr) unsigned char reply[8192];
    for (;;) {
        const ssize_t n = ::recv(sock.get(), reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("netlink", errno);
        int left = static_cast<int>(n);
        for (auto* m = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
            if (m->nlmsg_seq != 1) continue;
            if (m->nlmsg_type == NLMSG_ERROR) {
                if (m->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return failure("netlink", EPROTO);
                const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
                return failure(error == ENOENT ? "the peer socket is gone" : "inet_diag", error);
            }
            if (m->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                if (m->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return failure("netlink", EPROTO);
                const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(m));
                return PeerOwner{static_cast<uid_t>(found->idiag_uid), found->idiag_inode != 0};
            }
        }
    }
}

}  // namespace korvana::net
