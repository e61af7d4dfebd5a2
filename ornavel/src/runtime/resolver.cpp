/*
 * Turns host names and literal text into IpAddress values and sorts those values by where they
 * lead. Parsing and both resolvers yield the same layout: address bytes in network order from
 * index 0, with the unused tail of a V4 address left zero. Classification and the scripted local
 * check first pass an address through plain_address, so an IPv4 address wrapped in IPv6 is judged
 * by its inner four bytes. The scripted classes log each question before they answer, failures
 * included.
 */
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
    // The family picks how much is read: four bytes for AF_INET, sixteen for AF_INET6. A failed
    // conversion yields an empty string rather than an error.
    if (inet_ntop(af, bytes.data(), buf, sizeof buf) == nullptr) return {};
    return buf;
}

std::expected<IpAddress, std::string> IpAddress::parse(std::string_view text) {
    const std::string s(text);  // inet_pton needs a terminator
    IpAddress a;
    // A V4 result fills only bytes 0 to 3. The other twelve must stay zero, because the defaulted
    // operator== compares all sixteen.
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

namespace {

AddressClass classify_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    if (a == 127) return AddressClass::Loopback;
    if (a == 0) return AddressClass::Unspecified;  // "this network": 0.0.0.0 itself reaches this machine
    // The mask keeps the top four bits of the second octet: 172.31.x.x gives 31 & 0xF0 = 16 and is
    // private, while 172.32.x.x gives 32 and falls through.
    if (a == 10 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168)) return AddressClass::Private;
    if (a == 169 && b == 254) return AddressClass::LinkLocal;
    // Two fixed bits make the second octet run from 64 to 127: 127 & 0xC0 is 64, but 128 & 0xC0 is
    // 128.
    if (a == 100 && (b & 0xC0) == 64) return AddressClass::Shared;
    if ((a & 0xF0) == 224) return AddressClass::Multicast;
    if (a == 255 && b == 255 && c == 255 && d == 255) return AddressClass::Broadcast;
    return AddressClass::Public;
}

}  // namespace

AddressClass classify_address(const IpAddress& address) {
    const IpAddress plain = plain_address(address);
    const auto& x = plain.bytes;
    if (plain.family == IpAddress::Family::V4) return classify_v4(x[0], x[1], x[2], x[3]);
    if (std::all_of(x.begin(), x.begin() + 15, [](std::uint8_t v) { return v == 0; })) {
        if (x[15] == 0) return AddressClass::Unspecified;
        if (x[15] == 1) return AddressClass::Loopback;
    }
    if ((x[0] & 0xFE) == 0xFC) return AddressClass::Private;
    // The top two bits of the second byte separate the neighbouring ranges: fe80 to febf give
    // 0x80, fec0 to feff give 0xC0.
    if (x[0] == 0xFE && (x[1] & 0xC0) == 0x80) return AddressClass::LinkLocal;
    if (x[0] == 0xFE && (x[1] & 0xC0) == 0xC0) return AddressClass::SiteLocal;
    if (x[0] == 0xFF) return AddressClass::Multicast;
    return AddressClass::Public;
}

std::string_view address_class_name(AddressClass c) {
    switch (c) {
        case AddressClass::Public: return "public";
        case AddressClass::Loopback: return "loopback";
        case AddressClass::Private: return "private";
        case AddressClass::LinkLocal: return "link-local";
        case AddressClass::SiteLocal: return "site-local";
        case AddressClass::Shared: return "shared";
        case AddressClass::Unspecified: return "unspecified";
        case AddressClass::Multicast: return "multicast";
        case AddressClass::Broadcast: return "broadcast";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "unknown";
}

IpAddress plain_address(const IpAddress& address) {
    if (address.family == IpAddress::Family::V4) return address;
    const auto& x = address.bytes;
    const bool first_ten_zero = std::all_of(x.begin(), x.begin() + 10, [](std::uint8_t v) { return v == 0; });
    const bool mapped = first_ten_zero && x[10] == 0xFF && x[11] == 0xFF;
    // ::/96 holds the unspecified and loopback addresses before the IPv4-compatible forms.
    const bool compatible = first_ten_zero && x[10] == 0 && x[11] == 0 &&
                            !(x[12] == 0 && x[13] == 0 && x[14] == 0 && x[15] <= 1);
    if (!mapped && !compatible) return address;
    IpAddress v4;
    v4.family = IpAddress::Family::V4;
    std::copy(x.begin() + 12, x.end(), v4.bytes.begin());
    return v4;
}

std::expected<bool, std::string> FixedLocalAddresses::leads_here(const IpAddress& address) {
    m_asked.push_back(address);
    if (!m_error.empty()) return std::unexpected(m_error);
    // Only the question is unwrapped; m_here is compared as stored, so an IPv4 address must be
    // listed in its V4 form to match.
    return std::find(m_here.begin(), m_here.end(), plain_address(address)) != m_here.end();
}

std::expected<std::vector<IpAddress>, std::string> SystemResolver::resolve(std::string_view host,
                                                                           std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may repeat each address once per type it supports.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    const std::string name(host);
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &raw);
    if (rc != 0) return std::unexpected(std::string(gai_strerror(rc)));
    // Takes ownership only after the error check, since a failed call leaves no list to free.
    // Every later exit then releases it.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list{raw, &freeaddrinfo};

    std::vector<IpAddress> out;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        IpAddress a;
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            a.family = IpAddress::Family::V4;
            const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            // sin_addr is already in network order, so a plain copy puts the first octet at index
            // 0, where classify_v4 expects it.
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
    // Errors are looked up first, so a host given both an answer and a failure fails, whichever
    // was set first. The maps' std::less<> lets find take the string_view directly.
    if (auto e = m_errors.find(host); e != m_errors.end()) return std::unexpected(e->second);
    if (auto a = m_answers.find(host); a != m_answers.end()) return a->second;
    return std::unexpected(std::string("Name or service not known"));
}

}  // namespace ornavel
