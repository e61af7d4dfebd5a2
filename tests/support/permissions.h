#pragma once
// Tests that need a file to be unreadable, although they run as root.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace korvana::testing {

// Runs `body` on a thread of its own that cannot bypass file permissions, even as root (capabilities
// belong to the thread): a file of mode 000 then fails to open with EACCES there.
template <typename Body>
void without_permission_bypass(Body body) {
    std::thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        if (::syscall(SYS_capget, &header, data) == 0) {
            for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
            (void)::syscall(SYS_capset, &header, data);
        }
        body();
    }).join();
}

}  // namespace korvana::testing
