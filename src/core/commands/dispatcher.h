#pragma once
// The one dispatcher of the page commands, one table of them (`command_names`). Main thread. Answers
// every call it handles exactly once: synchronous commands before it returns, the asynchronous ones
// (sign_in, run_pipeline, send_feedback, receipts_flush) and those on the blocking pool from their task
// on the task runtime, which owns the answer: a task that throws or is dropped unrun still answers.
#include <span>
#include <string_view>

#include "shell/invoke.h"
#include "shell/shell.h"

namespace korvana {

// False only for a name outside the table (compared exactly, byte for byte); the shell then
// rejects with "Command {} not found".
bool handle_invoke(shell::Shell& app, shell::Invoke& call);

// The table's names, in table order; as many as there are page commands.
std::span<const std::string_view> command_names();

}  // namespace korvana
