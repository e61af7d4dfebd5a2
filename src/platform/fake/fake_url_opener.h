#pragma once
// An opener that records every address and fails when told to, with the text it is given.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/url_opener.h"

namespace korvana::platform {

class FakeUrlOpener final : public UrlOpener {
public:
    Result<void> open(std::string_view url) override {
        std::lock_guard lock{m_mutex};
        m_urls.emplace_back(url);
        if (m_failure) return std::unexpected(*m_failure);
        return {};
    }
    // Every later open fails with this error (recorded all the same); none: they succeed again.
    void fail_with(std::optional<Error> e) {
        std::lock_guard lock{m_mutex};
        m_failure = std::move(e);
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock{m_mutex};
        return m_urls;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_urls;
    std::optional<Error> m_failure;
};

}  // namespace korvana::platform
