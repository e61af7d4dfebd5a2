#pragma once
// The settings in AppCtx and settings.json kept together: every writer goes through these, which
// save and swap under the `settings` mutex, so two writers cannot leave the file and the memory
// holding different records.
#include <functional>
#include <optional>
#include <string>

#include "core/base/app_ctx.h"
#include "shell/shell.h"

namespace korvana {

// Saves `next` to settings_path and makes it the current record, under the mutex. A change that
// cannot be saved is not taken: the record stays as stored and the save's error is answered.
Result<void> commit_settings(AppCtx& ctx, Settings next);

// Read-modify-write under the mutex: `change` edits a copy and answers whether it changed
// anything; only then is the copy saved and swapped in. Answers whether it changed, or the
// save's error (the record then stays as it was).
Result<bool> modify_settings(AppCtx& ctx, const std::function<bool(Settings&)>& change);

// A copy of the current record.
Settings current_settings(AppCtx& ctx);

// Launch at login after apply_autostart: whether the entry is there, and why it is not as asked.
struct AutostartOutcome {
    bool enabled = false;
    std::optional<std::string> failure;  // the facility's error text
};

// Turns launch at login on or off and logs the outcome. When the facility fails, the entry is as
// the facility reports it (when it cannot say: as it was, the opposite of what was asked).
AutostartOutcome apply_autostart(shell::Shell& app, bool enabled, const std::shared_ptr<LogRing>& log_ring);

}  // namespace korvana
