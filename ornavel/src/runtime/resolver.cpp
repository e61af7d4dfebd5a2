#include "ornavel/src/runtime/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace ornavel {

std::string IpAddress::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    const int af = family == Family::V4 ? AF_INET : AF_INET6;
    if (inet_ntop(af, bytes.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

std::expected<IpAddress, std::string> IpAddress::parse(std::string_view text) {
    const std::string s(text);  // inet_pton needs a terminator
    IpAddress a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.family = Family::V4;
        return a;
    }
    if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
        a.family = Family::V6;
        return a;
    }
    return std::unexpected("not an IP address: " + s);
}

std::expected<std::vector<IpAddress>, std::string> SystemResolver::resolve(std::string_view host,
                                                                           std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &raw);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list{raw, &freeaddrinfo};

    std::vector<IpAddress> out;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        IpAddress a;
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            a.family = IpAddress::Family::V4;
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            std::memcpy(a.bytes.data(), &sin->sin_addr, 4);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
            a.family = IpAddress::Family::V6;
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            std::memcpy(a.bytes.data(), &sin6->sin6_addr, 16);
        } else {
            continue;
        }
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

std::expected<std::vector<IpAddress>, std::string> TableResolver::resolve(std::string_view host,
                                                                          std::uint16_t port) {
    m_asked.push_back({std::string(host), port});
    if (auto e = m_errors.find(host); e != m_errors.end()) return std::unexpected(e->second);
    if (auto a = m_answers.find(host); a != m_answers.end()) return a->second;
    return std::unexpected(std::string("Name or service not known"));
}

}  // namespace ornavel
