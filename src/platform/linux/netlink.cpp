/*
 * Sends one netlink request to the kernel and returns the first message that answers it; on top of
 * that, a route lookup tells whether an address is delivered on this machine. Every request gets
 * its own socket, closed on return. Failures come in two layers: trouble with the exchange is an
 * Error, while a refusal by the kernel is a successful result with an errno in
 * NetlinkAnswer::error, so callers have to check both.
 */
#include "platform/netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace korvana::platform {

namespace {

// Owns the descriptor; a copy would close it twice. A failed socket() leaves it negative, which
// the caller must test before anything else overwrites errno.
class Socket {
public:
    explicit Socket(int protocol) : m_fd{::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)} {}
    ~Socket() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

std::unexpected<Error> failure(const char* what, int error) {
    return make_error(ErrorCode::unavailable, std::string("netlink: ") + what + ": " + std::strerror(error));
}

// A fixed number is enough, as each socket carries a single request.
constexpr std::uint32_t sequence = 1;

}  // namespace

// Writes the sequence number into the caller's buffer; the rest of the header, its length
// included, must already be filled in. Only the first matching message is returned, so this does
// not suit dumps that answer in several.
Result<NetlinkAnswer> netlink_ask(int protocol, std::span<std::uint8_t> request) {
    if (request.size() < sizeof(nlmsghdr)) return failure("request", EINVAL);
    nlmsghdr header;
    std::memcpy(&header, request.data(), sizeof header);
    header.nlmsg_seq = sequence;
    std::memcpy(request.data(), &header, sizeof header);

    const Socket sock{protocol};
    if (sock.fd() < 0) return failure("socket", errno);
    // The kernel answers at once; the limit only keeps a wedged socket from holding the caller.
    const timeval limit{1, 0};
    (void)::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // nl_pid stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return failure("send", errno);

    alignas(nlmsghdr) unsigned char reply[8192];
    for (;;) {
        const ssize_t n = ::recv(sock.fd(), reply, sizeof reply, 0);
        if (n < 0 && errno == EINTR) continue;
        // A timeout ends here too, as EAGAIN.
        if (n < 0) return failure("receive", errno);
        // NLMSG_OK and NLMSG_NEXT compare signed with unsigned; the same walk without them.
        const auto size = static_cast<std::size_t>(n);
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= size;) {
            nlmsghdr m;
            std::memcpy(&m, reply + at, sizeof m);
            if (m.nlmsg_len < sizeof(nlmsghdr) || m.nlmsg_len > size - at) break;
            const unsigned char* body = reply + at + NLMSG_HDRLEN;
            const std::size_t body_size = m.nlmsg_len > NLMSG_HDRLEN ? m.nlmsg_len - NLMSG_HDRLEN : 0;
            // Messages start on 4-byte boundaries: a length of 37 advances by 40. Advancing before
            // the sequence check lets `continue` reach the next message.
            at += NLMSG_ALIGN(m.nlmsg_len);
            if (m.nlmsg_seq != sequence) continue;
            if (m.nlmsg_type == NLMSG_ERROR) {
                if (body_size < sizeof(nlmsgerr)) return failure("answer", EPROTO);
                nlmsgerr e;
                std::memcpy(&e, body, sizeof e);
                // The kernel sends errno values negated, so -ENETUNREACH becomes ENETUNREACH; 0 is
                // a plain acknowledgement.
                return NetlinkAnswer{-e.error, 0, {}};
            }
            return NetlinkAnswer{0, m.nlmsg_type, std::vector<std::uint8_t>(body, body + body_size)};
        }
    }
}

// Takes 4 or 16 bytes in network order. Asking the routing table also covers addresses no
// interface lists, such as 127.0.0.2.
Result<bool> routes_to_this_machine(std::span<const std::uint8_t> address) {
    if (address.size() != 4 && address.size() != 16) return failure("address", EINVAL);
    // RTM_GETROUTE for exactly this destination: the header, the route message, one RTA_DST.
    alignas(nlmsghdr) std::uint8_t request[NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(16)] = {};
    nlmsghdr header{};
    // 28 + 8 = 36 bytes for IPv4, 28 + 20 = 48 for IPv6; the buffer is sized for the larger.
    header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_SPACE(sizeof(rtmsg)) + RTA_SPACE(address.size()));
    header.nlmsg_type = RTM_GETROUTE;
    header.nlmsg_flags = NLM_F_REQUEST;
    std::memcpy(request, &header, sizeof header);
    rtmsg route{};
    route.rtm_family = static_cast<unsigned char>(address.size() == 4 ? AF_INET : AF_INET6);
    // The prefix length in bits, 32 or 128: one host, not a network.
    route.rtm_dst_len = static_cast<unsigned char>(address.size() * 8);
    std::memcpy(request + NLMSG_HDRLEN, &route, sizeof route);
    rtattr dst{};
    dst.rta_len = static_cast<unsigned short>(RTA_LENGTH(address.size()));
    dst.rta_type = RTA_DST;
    std::memcpy(request + NLMSG_SPACE(sizeof(rtmsg)), &dst, sizeof dst);
    std::memcpy(request + NLMSG_SPACE(sizeof(rtmsg)) + RTA_LENGTH(0), address.data(), address.size());

    auto answer = netlink_ask(NETLINK_ROUTE, std::span{request, header.nlmsg_len});
    if (!answer) return std::unexpected(std::move(answer).error());
    // No route at all: a connection there cannot start, let alone end on this machine.
    if (answer->error == ENETUNREACH || answer->error == EHOSTUNREACH) return false;
    if (answer->error != 0) return failure("route lookup", answer->error);
    if (answer->type != RTM_NEWROUTE || answer->payload.size() < sizeof(rtmsg)) return failure("route lookup", EPROTO);
    rtmsg found;
    std::memcpy(&found, answer->payload.data(), sizeof found);
    // Broadcast and anycast count as well, since this machine can itself receive what is sent
    // there.
    return found.rtm_type == RTN_LOCAL || found.rtm_type == RTN_BROADCAST || found.rtm_type == RTN_ANYCAST;
}

}  // namespace korvana::platform
