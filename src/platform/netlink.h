#pragma once
// Questions to the kernel over netlink: one request, one answer, on a socket of its own each time (in
// the calling thread's network namespace), and what the route lookup says of an address.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/result.h"

namespace korvana::platform {

struct NetlinkAnswer {
    int error = 0;              // the kernel's errno for the request (NLMSG_ERROR), 0 for a message
    std::uint16_t type = 0;     // the message's type when no error
    std::vector<std::uint8_t> payload;  // the message after its header
};

// Sends `request`, one whole message whose header's length is set (its sequence number is set here),
// to the kernel over `protocol` (NETLINK_ROUTE, NETLINK_SOCK_DIAG, ...) and gives the first answer to
// it. Fails with ErrorCode::unavailable when no socket can be had or the kernel does not answer
// within a second.
Result<NetlinkAnswer> netlink_ask(int protocol, std::span<std::uint8_t> request);

// Whether a connection to `address` (4 bytes for IPv4, 16 for IPv6, network order) would be delivered
// on this machine, by the kernel's route lookup (RTM_GETROUTE): a local, broadcast or anycast route.
// Every address of the machine's interfaces has a local route, and so has the whole prefix a loopback
// device carries. An address without any route leads nowhere, so not here.
Result<bool> routes_to_this_machine(std::span<const std::uint8_t> address);

}  // namespace korvana::platform
