#pragma once
// Launch at login.
#include "platform/result.h"

namespace korvana::platform {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
    virtual Result<bool> is_enabled() const = 0;
};

}  // namespace korvana::platform
