#pragma once
// Opening a web address in the user's default browser.
#include <string_view>

#include "platform/result.h"

namespace korvana::platform {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Hands the address, unchanged, to the default handler of its scheme. The error's message is
    // the system's own text. Any thread.
    virtual Result<void> open(std::string_view url) = 0;
};

// The desktop's default handler through GIO; never a shell command line.
UrlOpener& gio_url_opener();

}  // namespace korvana::platform
