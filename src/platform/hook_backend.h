#pragma once
// Global keyboard and mouse observation, as the hook thread sees it: one blocking source of input
// events and of commands posted from other threads. Hook thread only, except post().
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/result.h"

namespace korvana::platform {

enum class KeyKind : std::uint8_t { shift, escape, other };

struct KeyEvent {
    std::uint32_t keycode = 0;  // layout-independent key number, for down-state tracking
    KeyKind kind = KeyKind::other;
    bool down = false;
    // When the display server stamped the event, in its own milliseconds (a 32-bit count that wraps
    // after 49.7 days); none where the source gives no time.
    std::optional<std::uint32_t> server_ms{};
};

// A press of a pointer button; only real clicks, never the wheel.
struct ButtonEvent {
    std::uint32_t button = 0;
};

// Pointer movement or wheel: proves the observation is alive, means nothing else.
struct MotionEvent {};

// Commands from other threads, delivered in order between input events.
enum class HookCommand : std::uint8_t { reinstall, kill, quit };

// The observation source broke for good (the X server went away).
struct HookClosed {};

using HookItem = std::variant<KeyEvent, ButtonEvent, MotionEvent, HookCommand, HookClosed>;

// What removing the observation did: nothing was installed, or one success flag per device class.
struct RemoveOutcome {
    bool keyboard_ok = true;
    bool mouse_ok = true;
};

class HookBackend {
public:
    virtual ~HookBackend() = default;
    // Starts observing keys and buttons; an error message when either could not be started.
    virtual Result<void> install() = 0;
    // Stops observing; nullopt when nothing was installed.
    virtual std::optional<RemoveOutcome> remove() = 0;
    // Blocks for the next event or command.
    virtual HookItem next() = 0;
    // Any thread. False when the hook thread cannot be reached.
    virtual bool post(HookCommand command) = 0;
};

}  // namespace korvana::platform
