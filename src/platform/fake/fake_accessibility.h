#pragma once
// Scripted answers of the accessibility bus for one application; facts can change from one question
// to the next. Questions about any other process find nothing on the bus.
#include <deque>
#include <mutex>

#include "platform/accessibility.h"

namespace korvana::platform {

class FakeAccessibility final : public Accessibility {
public:
    // The process whose application is on the bus; 0 (the default) answers for any process.
    void set_app_pid(std::uint32_t pid) {
        std::lock_guard lock{m_mutex};
        m_pid = pid;
    }
    // The application is not on the bus (or shows an empty tree).
    void set_absent(bool absent) {
        std::lock_guard lock{m_mutex};
        m_absent = absent;
    }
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
    std::vector<std::uint32_t> asked_pids() const {
        std::lock_guard lock{m_mutex};
        return m_asked_pids;
    }

    FocusAnswer focused_facts(std::uint32_t pid) override {
        std::lock_guard lock{m_mutex};
        ++m_facts_asked;
        m_asked_pids.push_back(pid);
        if (!present(pid)) return {};
        FocusAnswer out;
        out.on_bus = true;
        if (m_facts.empty()) return out;
        out.facts = m_facts.front();
        if (m_facts.size() > 1) m_facts.pop_front();
        return out;
    }
    std::optional<std::vector<double>> selection_boxes(std::uint32_t pid) override {
        std::lock_guard lock{m_mutex};
        ++m_boxes_asked;
        m_asked_pids.push_back(pid);
        if (!present(pid)) return std::nullopt;
        return m_boxes;
    }

private:
    bool present(std::uint32_t pid) const { return !m_absent && (m_pid == 0 || m_pid == pid); }

    mutable std::mutex m_mutex;
    std::uint32_t m_pid = 0;
    bool m_absent = false;
    std::deque<std::optional<FocusedFacts>> m_facts;
    std::optional<std::vector<double>> m_boxes;
    int m_facts_asked = 0;
    int m_boxes_asked = 0;
    std::vector<std::uint32_t> m_asked_pids;
};

}  // namespace korvana::platform
