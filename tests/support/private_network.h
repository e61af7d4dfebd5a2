#pragma once
// A network namespace of the calling thread's own, for tests that give "this machine" addresses of
// their choosing (documentation ranges on a veth pair) without touching the host's network. Only the
// calling thread moves; threads and programs it starts while inside are inside too, so a test starts
// its peers after `enter`. The destructor takes the thread back. Needs CAP_SYS_ADMIN (root, as the
// tests run in CI) and `ip` (iproute2).
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace korvana::testing {

class PrivateNetwork {
public:
    // The namespace with its loopback up, or why it cannot be had (for the test's skip message).
    static std::expected<std::unique_ptr<PrivateNetwork>, std::string> enter() {
        const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (home < 0) return std::unexpected(std::string("cannot open this thread's network namespace: ") + std::strerror(errno));
        if (::unshare(CLONE_NEWNET) != 0) {
            const int error = errno;
            ::close(home);
            return std::unexpected(std::string("cannot make a network namespace (needs root): ") + std::strerror(error));
        }
        std::unique_ptr<PrivateNetwork> net(new PrivateNetwork(home));
        if (auto up = net->ip("link set lo up"); !up) return std::unexpected(up.error());
        return net;
    }
    ~PrivateNetwork() {
        (void)::setns(m_home, CLONE_NEWNET);
        ::close(m_home);
    }
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // Runs `ip {args}` inside; its output as the error when it fails.
    std::expected<void, std::string> ip(std::string_view args) {
        const std::string command = "ip " + std::string(args) + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) return std::unexpected("cannot run " + command);
        std::string output;
        char buf[256];
        while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
        if (::pclose(pipe) != 0) return std::unexpected(command + ": " + output);
        return {};
    }

    // A veth pair `name` and `name`-peer, both up, for addresses a loopback device would not show the
    // way an ordinary interface does (its prefix route is local as a whole).
    std::expected<void, std::string> add_interface(std::string_view name) {
        const std::string n(name);
        for (const std::string& args : {"link add " + n + " type veth peer name " + n + "-peer", "link set " + n + " up",
                                       "link set " + n + "-peer up"})
            if (auto r = ip(args); !r) return r;
        return {};
    }

    // Whether this kernel speaks IPv6 at all (it may be booted without).
    static bool has_ipv6() {
        struct stat st{};
        return ::stat("/proc/net/if_inet6", &st) == 0;
    }

private:
    explicit PrivateNetwork(int home) : m_home{home} {}
    int m_home;
};

}  // namespace korvana::testing
