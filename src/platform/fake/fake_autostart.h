#pragma once
// Launch at login that remembers what it was asked and fails on request.
#include <mutex>
#include <string>
#include <vector>

#include "platform/autostart.h"

namespace korvana::platform {

class FakeAutostart final : public Autostart {
public:
    Result<void> enable() override { return call("enable", true); }
    Result<void> disable() override { return call("disable", false); }
    Result<bool> is_enabled() const override {
        std::lock_guard lock{m_mutex};
        return m_enabled;
    }

    // Each call after this fails with `text`; an empty text ends the failures.
    void fail_with(std::string text) {
        std::lock_guard lock{m_mutex};
        m_fail_text = std::move(text);
    }
    std::vector<std::string> calls() const {
        std::lock_guard lock{m_mutex};
        return m_calls;
    }

private:
    Result<void> call(const char* what, bool state) {
        std::lock_guard lock{m_mutex};
        m_calls.emplace_back(what);
        if (!m_fail_text.empty()) return make_error(ErrorCode::denied, m_fail_text);
        m_enabled = state;
        return {};
    }
    mutable std::mutex m_mutex;
    bool m_enabled = false;
    std::string m_fail_text;
    std::vector<std::string> m_calls;
};

}  // namespace korvana::platform
