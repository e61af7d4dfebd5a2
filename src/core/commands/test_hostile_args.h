#pragma once
// Hostile arguments for every page command: each key missing, null, of the wrong type, a 10 MB
// string and text that is not valid, the other keys as a page would send them. Shared by the
// dispatcher's test and the bench that measures how long each holds the main loop.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvana::testing_support {

enum class ArgType { string, bounded_string, boolean, number, any, optional_string, optional_bounded_string,
                     optional_boolean, optional_any };

struct CommandArgsSpec {
    std::string_view command;
    nlohmann::json args;  // as a page sends them
    std::vector<std::pair<std::string_view, ArgType>> keys;
};

// Every command of the table, in its order.
inline std::vector<CommandArgsSpec> command_args_specs() {
    using nlohmann::json;
    using T = ArgType;
    const json settings{{"theme", "light"},  {"appLang", "de"},         {"actionConfig", {{"a1", {{"tone", "warm"}}}}},
                        {"autostart", true}, {"modelMode", "provider"}, {"providerBaseUrl", "https://p.example"},
                        {"localAgent", ""},  {"preferLocal", true}};
    return {
        {"log", {{"message", "opened"}}, {{"message", T::bounded_string}}},
        {"apply", {{"text", "x"}}, {{"text", T::string}}},
        {"set_clipboard_result", {{"text", "x"}}, {{"text", T::string}}},
        {"dismiss", json::object(), {{"restoreFocus", T::optional_boolean}}},
        {"burst", {{"cx", 1}, {"cy", 2}, {"c1", "#fff"}, {"c2", "#000"}},
         {{"cx", T::number}, {"cy", T::number}, {"c1", T::string}, {"c2", T::string}}},
        {"close_burst", json::object(), {}},
        {"trigger_test", json::object(), {}},
        {"kill_hook_debug", json::object(), {}},
        {"get_settings", json::object(), {}},
        {"set_settings", settings,
         {{"theme", T::bounded_string}, {"appLang", T::bounded_string}, {"actionConfig", T::any},
          {"autostart", T::boolean}, {"modelMode", T::bounded_string}, {"providerBaseUrl", T::bounded_string},
          {"localAgent", T::bounded_string}, {"preferLocal", T::boolean}}},
        {"auth_status", json::object(), {}},
        {"action_fetch_info", json::object(), {}},
        {"sign_in", {{"provider", "github"}}, {{"provider", T::bounded_string}}},
        {"sign_out", json::object(), {}},
        {"secret_set", {{"host", "api.example.com"}, {"name", "key"}, {"value", "v"}},
         {{"host", T::bounded_string}, {"name", T::bounded_string}, {"value", T::bounded_string}}},
        {"secret_delete", {{"host", "api.example.com"}, {"name", "key"}},
         {{"host", T::bounded_string}, {"name", T::bounded_string}}},
        {"secret_list", json::object(), {}},
        {"get_diagnostics", json::object(), {}},
        {"copy_diagnostics", json::object(), {}},
        {"open_external", {{"url", "https://example.com/"}}, {{"url", T::bounded_string}}},
        {"open_dashboard", {{"section", "installed"}}, {{"section", T::optional_bounded_string}}},
        {"set_tester_mode", {{"isTester", false}}, {{"isTester", T::boolean}}},
        {"start_update_from_popover", json::object(), {}},
        {"send_feedback", {{"kind", "feedback"}, {"name", "N"}, {"email", "e@example.com"}, {"body", "b"},
                           {"includeDiagnostics", false}},
         {{"kind", T::bounded_string}, {"name", T::optional_bounded_string}, {"email", T::optional_bounded_string},
          {"body", T::bounded_string}, {"includeDiagnostics", T::boolean}}},
        {"qr_matrix", {{"text", "hello"}}, {{"text", T::string}}},
        {"run_pipeline", {{"runId", "p1"}, {"actionId", "a"}, {"label", "A"}, {"defHash", "h"},
                          {"steps", json::array({json{{"venue", "server"}}})}, {"input", "x"}, {"config", json::object()}},
         {{"runId", T::bounded_string}, {"actionId", T::bounded_string}, {"label", T::optional_bounded_string},
          {"defHash", T::optional_bounded_string}, {"steps", T::any}, {"input", T::string}, {"config", T::optional_any}}},
        {"pipeline_cancel", json::object(), {}},
        {"receipts_list", json::object(), {}},
        {"receipt_ingest", {{"actionId", "a"}, {"label", "A"}, {"receipt", json::object()}},
         {{"actionId", T::bounded_string}, {"label", T::bounded_string}, {"receipt", T::any}}},
        {"receipts_flush", json::object(), {}},
        {"agents_installed", json::object(), {}},
    };
}

struct HostileCall {
    std::string command;
    std::string key;      // empty: a command without arguments, given one no key names
    std::string variant;  // "missing", "null", "wrong type", "10 MB", "broken text"
    nlohmann::json args;
    bool refused;         // the argument reader must refuse it, naming the command and the key
};

inline constexpr std::size_t hostile_bytes = std::size_t{10} << 20;

// The five variants of each key (a wrong type only where the key has a type), and one call with a
// 10 MB member no key names for each command without arguments.
inline std::vector<HostileCall> hostile_calls() {
    using nlohmann::json;
    const std::string big(hostile_bytes, 'x');
    const std::string broken = "caf\xC3";  // a cut character: no page can send it, an in-process caller could
    std::vector<HostileCall> out;
    for (const auto& spec : command_args_specs()) {
        const std::string command{spec.command};
        if (spec.keys.empty()) {
            json args = spec.args;
            args["unnamed"] = big;
            out.push_back({command, "", "10 MB", std::move(args), false});
            continue;
        }
        for (const auto& [key_view, type] : spec.keys) {
            const std::string key{key_view};
            const bool optional = type == ArgType::optional_string || type == ArgType::optional_bounded_string ||
                                  type == ArgType::optional_boolean || type == ArgType::optional_any;
            const bool any = type == ArgType::any || type == ArgType::optional_any;
            const bool unbounded_string = type == ArgType::string;
            auto with = [&](json v) {
                json args = spec.args;
                args[key] = std::move(v);
                return args;
            };
            json missing = spec.args;
            missing.erase(key);
            out.push_back({command, key, "missing", std::move(missing), !optional});
            out.push_back({command, key, "null", with(nullptr), !optional && !any});
            if (!any) {
                const bool wants_string = type != ArgType::boolean && type != ArgType::number &&
                                          type != ArgType::optional_boolean;
                out.push_back({command, key, "wrong type", with(wants_string ? json(7) : json("7")), true});
            }
            out.push_back({command, key, "10 MB", with(big), !unbounded_string});
            out.push_back({command, key, "broken text", with(broken), true});
        }
    }
    return out;
}

}  // namespace korvana::testing_support
