#pragma once
// The one dispatcher of the page commands, one table of them (`command_names`). Main thread. Answers
// every call it handles exactly once: synchronous commands before it returns, the asynchronous ones
// (sign_in, run_pipeline, send_feedback, receipts_flush) and those on the blocking pool from their task
// on the task runtime, which owns the answer: a task that throws or is dropped unrun still answers.
#include <memory>
#include <span>
#include <string_view>

#include "core/command_context.h"
#include "shell/invoke.h"

namespace korvana {

class KeyringQueue;

// Holds the context start-up built and hands it to each command it dispatches.
class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<const CommandContext> context);

    // False only for a name outside the table (compared exactly, byte for byte); the shell then
    // rejects with "Command {} not found".
    bool handle(shell::Invoke& call);

    const CommandContext& context() const { return *m_context; }

private:
    std::shared_ptr<const CommandContext> m_context;
    // The credential-store commands' one queue, for as long as the dispatcher.
    std::shared_ptr<KeyringQueue> m_keyring_queue;
};

// The table's names, in table order; as many as there are page commands.
std::span<const std::string_view> command_names();

}  // namespace korvana
