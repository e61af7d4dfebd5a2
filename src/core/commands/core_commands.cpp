// The command bodies that live in the core.
#include <qrencode.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/base/client_secrets.h"
#include "core/commands/commands.h"
#include "core/entry_points.h"
#include "core/settings_store.h"
#include "core/token/session_token.h"
#include "core/tray_menu.h"
#include "runtime/receipts_store.h"

namespace korvana::commands {

CommandResult log(AppCtx& ctx, const std::string& message) {
    write_log(ctx.log_ring, fmt::format("ui: {}", message));
    return nullptr;
}

CommandResult get_settings(AppCtx& ctx) {
    return settings_json(current_settings(ctx));  // keys in the record's order
}

namespace {

// The most a code holds at level M: 5,596 digits in numeric mode, its densest. No longer text fits
// any version, so it is answered at once instead of after the encoder has tried every mode on it.
constexpr std::size_t max_qr_text_bytes = 5596;

// "theme, app_lang": the fields that differ, by key; values never reach the log.
std::string changed_keys(const Settings& a, const Settings& b) {
    std::string out;
    auto note = [&](bool differs, const char* key) {
        if (!differs) return;
        if (!out.empty()) out += ", ";
        out += key;
    };
    note(a.theme != b.theme, "theme");
    note(a.app_lang != b.app_lang, "app_lang");
    note(a.action_config != b.action_config, "action_config");
    note(a.autostart != b.autostart, "autostart");
    note(a.model_mode != b.model_mode, "model_mode");
    note(a.provider_base_url != b.provider_base_url, "provider_base_url");
    note(a.local_agent != b.local_agent, "local_agent");
    note(a.prefer_local != b.prefer_local, "prefer_local");
    return out;
}

}  // namespace

CommandResult set_settings(const CommandContext& c, Settings next) {
    AppCtx& ctx = *c.app;
    next.settings_dirty = true;  // the page cannot choose it
    const bool wanted = next.autostart;
    const Settings before = current_settings(ctx);
    // A change that is not kept applies nothing: launch at login, the log's "saved" and the
    // synchronisation follow only a saved record, so settings.json and the rest never disagree.
    if (auto saved = commit_settings(ctx, std::move(next)); !saved)
        return std::unexpected("settings not saved: " + saved.error().message);
    // Launch at login that did not take leaves the stored choice as the entry is, and the answer
    // says so; the rest of the change stands.
    std::optional<std::string> refused;
    const AutostartOutcome entry = apply_autostart(*c.shell, wanted, ctx.log_ring);
    if (entry.enabled != wanted) {
        refused = fmt::format("launch at login not turned {} ({}); it stays {}", wanted ? "on" : "off",
                              entry.failure.value_or("unknown"), entry.enabled ? "on" : "off");
        auto kept = modify_settings(ctx, [&](Settings& s) {
            if (s.autostart == entry.enabled) return false;
            s.autostart = entry.enabled;
            return true;
        });
        if (!kept)
            write_log(ctx.log_ring, fmt::format("settings: launch at login is {} but settings.json still says {} ({})",
                                                entry.enabled ? "on" : "off", wanted ? "on" : "off",
                                                kept.error().message));
    }
    const std::string changed = changed_keys(before, current_settings(ctx));
    write_log(ctx.log_ring, changed.empty() ? std::string{"settings saved: no change"} : "settings saved: changed " + changed);
    c.shell->tasks().spawn([sync = sync_context(c.account)] { sync_settings_with_account(sync); });
    if (refused) return std::unexpected(std::move(*refused));
    return nullptr;
}

CommandResult auth_status() { return read_session_token().has_value(); }

CommandResult action_fetch_info(AppCtx& ctx) {
    return nlohmann::json{{"apiKey", ctx.api_key},
                          {"apiToken", read_session_token().value_or("")},
                          {"backendUrl", ctx.backend_url}};
}

CommandResult secret_set(AppCtx& ctx, const std::string& host, const std::string& name, const std::string& value) {
    if (auto rejected = ClientSecrets{ctx}.secret_set(ctx.log_ring, host, name, value))
        return std::unexpected(std::move(*rejected));
    return nullptr;
}

CommandResult secret_delete(AppCtx& ctx, const std::string& host, const std::string& name) {
    if (auto rejected = ClientSecrets{ctx}.secret_delete(ctx.log_ring, host, name))
        return std::unexpected(std::move(*rejected));
    return nullptr;
}

CommandResult secret_list(AppCtx& ctx) { return ClientSecrets{ctx}.secret_list(); }

CommandResult qr_matrix(const std::string& text) {
    if (text.size() > max_qr_text_bytes) return nullptr;
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code{nullptr, QRcode_free};
    if (text.find('\0') == std::string::npos && !text.empty()) {
        // Version 0: the smallest that holds the text; the encoder splits it into the cheapest modes.
        code.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    } else {
        // Text with a NUL (or none at all) goes in one byte segment.
        std::unique_ptr<QRinput, decltype(&QRinput_free)> input{QRinput_new2(0, QR_ECLEVEL_M), QRinput_free};
        // The empty text is a code with no segment at all (the encoder refuses an empty one).
        bool ready = input && (text.empty() || QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                                                              reinterpret_cast<const unsigned char*>(text.data())) == 0);
        if (ready) code.reset(QRcode_encodeInput(input.get()));
    }
    if (!code) return nullptr;  // does not fit any version at level M
    const int width = code->width;
    nlohmann::json rows = nlohmann::json::array();
    for (int y = 0; y < width; ++y) {
        nlohmann::json row = nlohmann::json::array();
        for (int x = 0; x < width; ++x) row.push_back((code->data[y * width + x] & 1) != 0);
        rows.push_back(std::move(row));
    }
    return rows;
}

CommandResult set_tester_mode(shell::Shell& app, AppCtx& ctx, bool is_tester) {
    set_tester_mode_on(app, ctx, is_tester);
    return nullptr;
}

CommandResult pipeline_cancel(const RuntimeContext& runtime) {
    runtime.run_generation->fetch_add(1);
    return nullptr;
}

CommandResult receipts_list(const RuntimeContext& runtime) { return receipts_history_at(receipts_path(runtime)); }

}  // namespace korvana::commands
