#include "account/sync/settings_sync.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/token/session_token.h"
#include "net/http.h"

namespace korvana {

namespace {

using nlohmann::json;

constexpr std::size_t max_document = 8u << 20;

bool is_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

bool non_empty_config(const json& document) {
    auto it = document.find("action_config");
    return it != document.end() && it->is_object() && !it->empty();
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

// Why the account's document cannot be taken, or none: its configuration past the bounds a
// local one has (or the document around it nested deeper), which every later start would re-read.
std::optional<std::string> account_document_fault(const json& document) {
    // The configuration first, by its own bounds; then the rest, one level above them.
    if (auto it = document.find("action_config"); it != document.end())
        if (auto fault = action_config_fault(*it)) return "action_config " + *fault;
    if (auto deep = json_out_of_bounds(document, {action_config_bounds.max_depth + 1, max_document}))
        return "the document " + *deep;
    return std::nullopt;
}

std::optional<json> read_account_document(const AppCtx& ctx, const std::string& token,
                                          const SyncOptions& options) {
    net::Request r;
    r.method = "GET";
    r.url = ctx.backend_url + "/v1/settings";
    r.headers = {{"Authorization", bearer(token)}};
    r.timeout = options.timeout;
    auto got = net::fetch(r, max_document);
    if (!got || got->status < 200 || got->status > 299) return std::nullopt;
    json doc = json::parse(got->body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    // Nothing out of bounds is adopted, compared or pushed over: the run goes on as without it.
    if (auto fault = account_document_fault(doc)) {
        write_log(ctx.log_ring, fmt::format("settings sync: account settings not adopted ({})", *fault));
        return std::nullopt;
    }
    return doc;
}

bool write_account_document(const AppCtx& ctx, const std::string& token, const json& document,
                            const SyncOptions& options) {
    net::Request r;
    r.method = "PUT";
    r.url = ctx.backend_url + "/v1/settings";
    r.headers = {{"Authorization", bearer(token)}, {"Content-Type", "application/json"}};
    r.body = sync_document_text(document);
    r.timeout = options.timeout;
    net::ResponseHandler ignore_body;
    long status = 0;
    ignore_body.on_status = [&](long s) {
        status = s;
        return net::Flow::stop;  // the answer's body is not read
    };
    auto done = net::perform(r, ignore_body);
    return done && status >= 200 && status <= 299;
}

}  // namespace

json sync_snapshot(const Settings& settings) {
    return json{{"action_config", settings.action_config.is_object() ? settings.action_config : json::object()}};
}

bool json_equal(const json& a, const json& b) {
    if (a.is_number() && b.is_number()) {
        if (is_integer(a) != is_integer(b)) return false;
        if (a.is_number_float()) return a.get<double>() == b.get<double>();
        // Compare by value across the signed and unsigned kinds without a wrap.
        if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            const json& u = a.is_number_unsigned() ? a : b;
            const json& s = a.is_number_unsigned() ? b : a;
            const auto sv = s.get<std::int64_t>();
            return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    if (a.type() != b.type()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i])) return false;
        return true;
    }
    return a == b;  // strings, booleans, null, binary
}

std::string sync_document_text(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

SyncDecision decide_action_config_sync(bool dirty, const json& local, const std::optional<json>& account) {
    using Kind = SyncDecision::Kind;
    if (dirty) return {Kind::push, {}};
    if (!account) return {Kind::nothing, {}};
    if (non_empty_config(*account)) {
        if (!json_equal(*account, local)) return {Kind::adopt, *account};
        return {Kind::nothing, {}};
    }
    if (non_empty_config(local)) return {Kind::push, {}};
    return {Kind::nothing, {}};
}

void run_settings_sync(AppCtx& ctx, const SyncOptions& options) {
    auto token = options.read_token ? options.read_token() : read_session_token();
    if (!token) return;

    bool dirty = false;
    json local;
    {
        std::lock_guard lock{ctx.settings_mutex};
        dirty = ctx.settings.settings_dirty;
        local = sync_snapshot(ctx.settings);
    }

    std::optional<json> account;
    if (!dirty) account = read_account_document(ctx, *token, options);

    auto decision = decide_action_config_sync(dirty, local, account);
    switch (decision.kind) {
    case SyncDecision::Kind::push: {
        if (!write_account_document(ctx, *token, local, options)) {
            if (dirty) write_log(ctx.log_ring, "settings sync: push failed — will retry on next save/startup");
            return;
        }
        std::lock_guard lock{ctx.settings_mutex};
        // A save made while the push was under way keeps the flag: its own run pushes the newer text.
        if (json_equal(sync_snapshot(ctx.settings), local)) {
            ctx.settings.settings_dirty = false;
            (void)save_settings_locked(ctx, ctx.settings);  // logs its own failure
        }
        write_log(ctx.log_ring, "settings sync: pushed to account");
        return;
    }
    case SyncDecision::Kind::adopt: {
        {
            std::lock_guard lock{ctx.settings_mutex};
            if (ctx.settings.settings_dirty) return;  // the user saved meanwhile; that save wins
            ctx.settings.action_config = decision.account["action_config"];
            (void)save_settings_locked(ctx, ctx.settings);  // logs its own failure
        }
        write_log(ctx.log_ring, "settings sync: adopted account settings");
        return;
    }
    case SyncDecision::Kind::nothing:
        return;
    }
}

}  // namespace korvana
