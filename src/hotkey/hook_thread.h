#pragma once
// The hook thread, the one-byte channel to the consumer, and the consumer loop.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "hotkey/log_fn.h"
#include "platform/clock.h"
#include "platform/hook_backend.h"

namespace korvana::hotkey {

enum class HotkeyEvent : std::uint8_t { trigger = 0, escape = 1, click = 2 };

// Unbounded multi-producer, single-consumer queue; closed when every sender is gone.
class HotkeyChannel {
public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<HotkeyChannel> ch);
        Sender(const Sender& other);
        Sender(Sender&& other) noexcept : m_ch{std::move(other.m_ch)} {}
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        void send(HotkeyEvent e) const;  // never blocks, never fails

    private:
        std::shared_ptr<HotkeyChannel> m_ch;
    };

    static std::pair<Sender, std::shared_ptr<HotkeyChannel>> create();
    // Blocks; nullopt once the channel is closed and drained.
    std::optional<HotkeyEvent> receive();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<HotkeyEvent> m_queue;
    int m_senders = 0;
};

// The hook thread as other threads reach it, one per hook thread: its backend for repair posts
// (null while no hook thread runs) and the tick of its last input.
struct HookLink {
    std::atomic<platform::HookBackend*> backend{nullptr};
    std::atomic<std::uint32_t> last_tick{0};
};

// Posts to the hook thread behind `link`; false while none runs.
bool post_to_hook_thread(HookLink& link, platform::HookCommand command);
// Milliseconds tick of the last input callback or of the hook thread's start.
std::uint32_t last_hook_tick(const HookLink& link);

struct ListenerDeps {
    HookLink& link;
    platform::HookBackend& backend;
    platform::Clock& clock;
    HotkeyChannel::Sender sender;
    std::shared_ptr<std::atomic<bool>> popover_open;
    std::shared_ptr<std::atomic<bool>> hotkey_ok;
    LogFn log;
};

// The hook thread's body; returns when the observation ends.
void hotkey_listener(ListenerDeps deps);

struct ConsumerHandlers {
    std::function<void()> on_trigger;
    std::function<void()> on_escape;
    std::function<void()> on_click;
};

// The consumer thread's body: handles each event to its end before the next.
void hotkey_event_loop(std::shared_ptr<HotkeyChannel> receiver, ConsumerHandlers handlers);

}  // namespace korvana::hotkey
