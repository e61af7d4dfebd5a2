#pragma once
// The page host keeping its secrets in a gnome-keyring of the test's own (--keyring), locked once the
// host has read it at start: every later write to it is refused, and no unlock prompt can show on
// the test's bus. Include after gtest (Xlib's macros).
#include "platform/fake/keyring_control.h"
#include "tests/shell/test_support/page_host_stage.h"

namespace korvana::shell::testing {

// Starts the stage's host (made with start_host = false), then locks the keyring it reads.
inline ::testing::AssertionResult start_host_on_a_locked_keyring(PageHostStage& s, platform::KeyringControl& keyring) {
    if (!s.start_host()) return ::testing::AssertionFailure() << "the page host did not start\n" << s.context();
    if (!keyring.lock_default_collection()) return ::testing::AssertionFailure() << keyring.error();
    return ::testing::AssertionSuccess();
}

}  // namespace korvana::shell::testing
