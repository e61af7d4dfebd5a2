#pragma once
// Host name resolution behind a seam: the operating system's resolver in production, a fixed table in
// tests, so pinning never needs a network to be exercised.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace ornavel {

struct IpAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    std::array<std::uint8_t, 16> bytes{};  // V4 uses the first four

    // Dotted quad or the compressed IPv6 form, as inet_ntop writes them.
    std::string to_string() const;
    // Parses either form; an error text for anything else.
    static std::expected<IpAddress, std::string> parse(std::string_view text);
    bool operator==(const IpAddress&) const = default;
};

// Where an address leads. Everything but Public is this machine, its network or no single host.
enum class AddressClass : std::uint8_t {
    Public,
    Loopback,     // 127.0.0.0/8, ::1
    Private,      // 10/8, 172.16/12, 192.168/16, fc00::/7
    LinkLocal,    // 169.254/16, fe80::/10
    SiteLocal,    // fec0::/10: deprecated, but still routed as any global address
    Shared,       // 100.64.0.0/10 (carrier-grade NAT)
    Unspecified,  // 0.0.0.0/8, ::
    Multicast,    // 224.0.0.0/4, ff00::/8
    Broadcast,    // 255.255.255.255
};

// The class of `address`; an IPv4-mapped (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d) IPv6 address
// has the class of the IPv4 address inside it.
AddressClass classify_address(const IpAddress& address);

// "loopback", "private", "link-local", "site-local", "shared", "unspecified", "multicast", "broadcast",
// "public".
std::string_view address_class_name(AddressClass c);

// An IPv4-mapped or IPv4-compatible IPv6 address as the IPv4 address inside it; any other as it is.
IpAddress plain_address(const IpAddress& address);

// Whether a connection to an address would end on this machine. A range says nothing of that: a
// public or global address of the machine's own interfaces reaches every service listening on
// 0.0.0.0 or [::]. Asked at every pin, so an address the machine took since start counts at once. The
// embedder supplies the operating system's answer (the action pipeline asks the kernel's routes).
class LocalAddressCheck {
public:
    virtual ~LocalAddressCheck() = default;
    // True when `address` leads to this machine; an error text when that cannot be told.
    virtual std::expected<bool, std::string> leads_here(const IpAddress& address) = 0;
};

// Scripted: the addresses listed lead here, nothing else; records every question.
class FixedLocalAddresses final : public LocalAddressCheck {
public:
    explicit FixedLocalAddresses(std::vector<IpAddress> here = {}) : m_here{std::move(here)} {}
    void fail(std::string error) { m_error = std::move(error); }
    std::expected<bool, std::string> leads_here(const IpAddress& address) override;
    const std::vector<IpAddress>& asked() const { return m_asked; }

private:
    std::vector<IpAddress> m_here;
    std::string m_error;  // non-empty: every question fails with it
    std::vector<IpAddress> m_asked;
};

class HostResolver {
public:
    virtual ~HostResolver() = default;
    // The addresses of `host` for a TCP connection to `port`, in the resolver's order, or an error text.
    // May block for as long as the resolver takes.
    virtual std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host,
                                                                       std::uint16_t port) = 0;
};

// getaddrinfo for TCP; duplicate addresses are dropped, the first occurrence keeps its place.
class SystemResolver final : public HostResolver {
public:
    std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host,
                                                               std::uint16_t port) override;
};

// Scripted answers by exact host name; records every question so tests can check what was asked.
class TableResolver final : public HostResolver {
public:
    void answer(std::string host, std::vector<IpAddress> addresses) { m_answers[std::move(host)] = std::move(addresses); }
    void fail(std::string host, std::string error) { m_errors[std::move(host)] = std::move(error); }
    std::expected<std::vector<IpAddress>, std::string> resolve(std::string_view host,
                                                               std::uint16_t port) override;

    struct Question {
        std::string host;
        std::uint16_t port;
        bool operator==(const Question&) const = default;
    };
    const std::vector<Question>& asked() const { return m_asked; }

private:
    std::map<std::string, std::vector<IpAddress>, std::less<>> m_answers;
    std::map<std::string, std::string, std::less<>> m_errors;
    std::vector<Question> m_asked;
};

}  // namespace ornavel
