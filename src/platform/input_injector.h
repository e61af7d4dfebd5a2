#pragma once
// Synthetic key chords sent to whatever window has the keyboard focus.
#include "platform/result.h"

namespace korvana::platform {

enum class Chord { copy, paste };  // Ctrl+C, Ctrl+V

class InputInjector {
public:
    virtual ~InputInjector() = default;
    virtual Result<void> send_chord(Chord chord) = 0;
};

}  // namespace korvana::platform
