#pragma once
// Scripted answers of the accessibility bus; facts can change from one question to the next.
#include <deque>
#include <mutex>

#include "platform/accessibility.h"

namespace korvana::platform {

class FakeAccessibility final : public Accessibility {
public:
    // Answers given in order; the last one repeats.
    void script_facts(std::deque<std::optional<FocusedFacts>> answers) {
        std::lock_guard lock{m_mutex};
        m_facts = std::move(answers);
    }
    void set_boxes(std::optional<std::vector<double>> boxes) {
        std::lock_guard lock{m_mutex};
        m_boxes = std::move(boxes);
    }
    int facts_asked() const {
        std::lock_guard lock{m_mutex};
        return m_facts_asked;
    }
    int boxes_asked() const {
        std::lock_guard lock{m_mutex};
        return m_boxes_asked;
    }

    std::optional<FocusedFacts> focused_facts() override {
        std::lock_guard lock{m_mutex};
        ++m_facts_asked;
        if (m_facts.empty()) return std::nullopt;
        auto a = m_facts.front();
        if (m_facts.size() > 1) m_facts.pop_front();
        return a;
    }
    std::optional<std::vector<double>> selection_boxes() override {
        std::lock_guard lock{m_mutex};
        ++m_boxes_asked;
        return m_boxes;
    }

private:
    mutable std::mutex m_mutex;
    std::deque<std::optional<FocusedFacts>> m_facts;
    std::optional<std::vector<double>> m_boxes;
    int m_facts_asked = 0;
    int m_boxes_asked = 0;
};

}  // namespace korvana::platform
