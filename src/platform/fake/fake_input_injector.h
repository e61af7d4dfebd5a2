#pragma once
// Records chords and lets the test play the focused application's answer to each.
#include <functional>
#include <mutex>
#include <vector>

#include "platform/input_injector.h"

namespace korvana::platform {

class FakeInputInjector final : public InputInjector {
public:
    std::function<void(Chord)> on_chord;  // the scripted application

    Result<void> send_chord(Chord chord) override {
        {
            std::lock_guard lock{m_mutex};
            m_sent.push_back(chord);
        }
        if (on_chord) on_chord(chord);
        return {};
    }
    std::vector<Chord> sent() const {
        std::lock_guard lock{m_mutex};
        return m_sent;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Chord> m_sent;
};

}  // namespace korvana::platform
