#pragma once
// What the desktop session offers the application: checked once at start so that a missing piece
// is said in the log instead of showing only as features that quietly do nothing.
#include "platform/result.h"

namespace korvana::platform {

// The session bus can be reached; the error says why not.
Result<void> check_session_bus();
// A Secret Service answers on the session bus (the bus may start one on demand). Blocks up to
// about ten seconds: call it off the main thread.
Result<void> check_secret_service();

}  // namespace korvana::platform
