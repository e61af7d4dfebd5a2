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

CommandResult set_settings(const CommandContext& c, Settings next) {
    AppCtx& ctx = *c.app;
    next.settings_dirty = true;  // the page cannot choose it
    bool autostart = next.autostart;
    std::string line = fmt::format("settings saved: theme={} lang={} autostart={}", next.theme, next.app_lang,
                                   autostart ? "true" : "false");
    // A change that is not kept applies nothing: launch at login, the log's "saved" and the
    // synchronisation follow only a saved record, so settings.json and the rest never disagree.
    if (auto saved = commit_settings(ctx, std::move(next)); !saved)
        return std::unexpected("settings not saved: " + saved.error().message);
    apply_autostart(*c.shell, autostart, ctx.log_ring);
    write_log(ctx.log_ring, line);
    c.shell->tasks().spawn([sync = sync_context(c.account)] { sync_settings_with_account(sync); });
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
