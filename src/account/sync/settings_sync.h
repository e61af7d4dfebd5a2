#pragma once
// The action configuration follows the account: a run compares the local copy with the account's
// document under "/v1/settings" and pushes, adopts or leaves both alone. Only `action_config` travels.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/app_ctx.h"
#include "core/base/settings.h"
#include "platform/tasks.h"

namespace korvana {

// {"action_config": the settings' action_config when it is an object, else {}}.
nlohmann::json sync_snapshot(const Settings& settings);

// Numbers are equal only as two integers (signed or unsigned) or two fractions of the same value, so 1
// and 1.0 differ (nlohmann's == holds them equal); objects compare by member names, arrays in order.
bool json_equal(const nlohmann::json& a, const nlohmann::json& b);

// Compact, members in byte order at every depth; text that is not UTF-8 is repaired, never thrown over.
std::string sync_document_text(const nlohmann::json& document);

struct SyncDecision {
    enum class Kind { push, adopt, nothing };
    Kind kind = Kind::nothing;
    nlohmann::json account;  // the account document, for adopt
};

SyncDecision decide_action_config_sync(bool dirty, const nlohmann::json& local,
                                       const std::optional<nlohmann::json>& account);

struct SyncOptions {
    std::chrono::milliseconds timeout{10'000};  // each call, connecting to the last byte
    std::function<std::optional<std::string>()> read_token;  // blocking; the process's token cache by default
};

// One whole run, blocking: call it on the blocking pool. Never holds the settings mutex across the token
// read or a network call; failures are only logged (a failed push while dirty) or silent.
void run_settings_sync(AppCtx& ctx, const SyncOptions& options = {});

// What the background task works with: the shared state whose settings it keeps in step, and the
// task runtime whose blocking pool runs it. Built by start-up; both outlive every run.
struct SyncContext {
    std::shared_ptr<AppCtx> app;
    platform::TaskRuntime* tasks = nullptr;
};

// The background task as start-up, set_settings and a sign-in start it: one run on the blocking pool.
void sync_settings_with_account(const SyncContext& sync);

}  // namespace korvana
