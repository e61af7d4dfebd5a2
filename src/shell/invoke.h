#pragma once
// A page's call of an application command, as the dispatcher receives it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvana::shell {

// Answers the page exactly once; later answers are dropped. Copies share one answer.
// Values travel with their keys in the order they stand: a record with a declared key order keeps it,
// and JSON assembled as a map (nlohmann::json) arrives with its keys in byte order.
class Resolver {
public:
    using Sink = std::function<void(bool ok, nlohmann::ordered_json value_or_error_text)>;
    explicit Resolver(Sink sink) : m_state{std::make_shared<State>(std::move(sink))} {}

    void resolve(nlohmann::ordered_json value) const { answer(true, std::move(value)); }
    void reject(std::string text) const { answer(false, nlohmann::ordered_json(std::move(text))); }
    // Rejects with a value other than a text, such as a refusal's {"reason", "message"}.
    void reject_with(nlohmann::ordered_json value) const { answer(false, std::move(value)); }
    bool answered() const { return m_state->done.load(); }

private:
    struct State {
        explicit State(Sink s) : sink{std::move(s)} {}
        Sink sink;
        std::atomic<bool> done{false};
    };
    void answer(bool ok, nlohmann::ordered_json v) const {
        if (!m_state->done.exchange(true) && m_state->sink) m_state->sink(ok, std::move(v));
    }
    std::shared_ptr<State> m_state;
};

using InvokeBody = std::variant<nlohmann::json, std::vector<std::uint8_t>>;

struct Invoke {
    std::string command;
    InvokeBody args = nlohmann::json::object();  // an object, or a raw byte body
    std::string window_label;                    // the calling view's window
    Resolver resolver{nullptr};
};

// Returns false only for a command it does not know; the shell then rejects with
// "Command {} not found". Called on the main thread.
using InvokeHandler = std::function<bool(Invoke&)>;

}  // namespace korvana::shell
