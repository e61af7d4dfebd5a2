#include "core/commands/dispatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/commands/command_table.h"
#include "core/commands/test_hostile_args.h"
#include "core/test_app.h"
#include "platform/files.h"
#include "platform/tasks.h"
#include "platform/url_opener.h"
#include "runtime/receipts_store.h"

namespace korvana {
namespace {

using nlohmann::json;
using testing_support::TestApp;

// Answered from the blocking pool: they wait on the credential store, on receipts.json or on the
// log's tail.
const std::set<std::string_view> pool_commands{"auth_status",    "action_fetch_info", "sign_out",
                                               "secret_set",     "secret_delete",     "secret_list",
                                               "receipts_list",  "receipt_ingest",    "get_diagnostics",
                                               "copy_diagnostics"};

struct Dispatch : ::testing::Test {
    TestApp app;
    void SetUp() override {
        ASSERT_TRUE(app.start().has_value());
        app.tasks.run_all();  // the background tasks start-up queued
    }

    // A synchronous call: answered once before invoke returns; a keyring command once its pool task ran.
    shell::HeadlessShell::Answer call(const std::string& command, shell::InvokeBody args = json::object()) {
        auto c = app.shell->invoke(command, std::move(args));
        if (pool_commands.contains(command)) {
            EXPECT_EQ(c->answers, 0) << command << " answered on the main thread";
            app.tasks.run_all();
        }
        EXPECT_EQ(c->answers, 1) << command;
        if (!c->answer) return {false, "<no answer>", "\"<no answer>\""};
        return *c->answer;
    }
    std::string rejection(const std::string& command, shell::InvokeBody args = json::object()) {
        auto a = call(command, std::move(args));
        EXPECT_FALSE(a.ok) << command << " answered " << a.value.dump();
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }
    json value(const std::string& command, shell::InvokeBody args = json::object()) {
        auto a = call(command, std::move(args));
        EXPECT_TRUE(a.ok) << command << " rejected: " << a.value.dump();
        return a.value;
    }
};

TEST_F(Dispatch, names_match_exactly) {
    const std::vector<std::string_view> expected{
        "log", "apply", "set_clipboard_result", "dismiss", "burst", "close_burst", "trigger_test", "kill_hook_debug",
        "get_settings", "set_settings", "auth_status", "action_fetch_info", "sign_in", "sign_out", "secret_set",
        "secret_delete", "secret_list", "get_diagnostics", "copy_diagnostics", "open_external", "open_dashboard",
        "set_tester_mode", "start_update_from_popover", "send_feedback", "qr_matrix", "run_pipeline",
        "pipeline_cancel", "receipts_list", "receipt_ingest", "receipts_flush", "agents_installed"};
    ASSERT_EQ(command_names().size(), expected.size());
    std::set<std::string_view> distinct(command_names().begin(), command_names().end());
    EXPECT_EQ(distinct.size(), expected.size());
    const char* unknown[] = {"Apply", "APPLY", "appl", "applyx", " apply", "apply ", "", "log\n", "qr-matrix",
                             "Command"};
    for (const char* name : unknown) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rejection(name), fmt::format("Command {} not found", name));
    }
    EXPECT_EQ(std::vector<std::string_view>(command_names().begin(), command_names().end()), expected);
    // Every name of the table is handled; none falls through to "not found". Three go to a task and the
    // keyring commands to the blocking pool with their arguments unread; run_pipeline reads its arguments first and, lacking them here, answers at once.
    const std::set<std::string_view> async{"sign_in", "send_feedback", "receipts_flush"};
    for (auto name : command_names()) {
        auto c = app.shell->invoke(std::string{name}, json::object());
        // start_update_from_popover answers at once and leaves the install to a task.
        const std::size_t starts_task = name == "start_update_from_popover" ? 1 : 0;
        EXPECT_EQ(app.tasks.pending(), async.count(name) + pool_commands.count(name) + starts_task) << name;
        app.tasks.run_all();
        ASSERT_TRUE(c->answer.has_value()) << name;
        EXPECT_EQ(c->answers, 1) << name;
        if (!c->answer->ok) {
            EXPECT_NE(c->answer->value.get<std::string>().find(name), std::string::npos) << name;
        }
    }
    EXPECT_TRUE(app.trigger_thread_ended());
}

TEST(CommandTable, a_missing_or_doubled_name_is_a_fault) {
    struct Row { std::string_view name; };
    struct Case { std::vector<Row> rows; std::string_view fault; };
    const Case cases[] = {
        {{}, ""},
        {{{"log"}, {"apply"}, {"dismiss"}}, ""},
        {{{"log"}, {""}, {"apply"}}, "a row without a name"},
        {{{""}}, "a row without a name"},
        {{{"log"}, {"apply"}, {"log"}}, "a name in two rows"},
        {{{"apply"}, {"apply"}}, "a name in two rows"},
        // Names are compared whole: a prefix or another case is another name.
        {{{"apply"}, {"appl"}, {"Apply"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows.size());
        EXPECT_EQ(command_table_fault(c.rows), c.fault);
    }
}

// Every command the pages call, by name, has a row: a page calls through `invoke("name", …)` (or the
// result view's `deliver("name", …)`, which invokes its first argument).
TEST(CommandTable, every_command_the_pages_call_has_a_row) {
    const std::regex call{R"re(\b(?:invoke|deliver)\(\s*["'`]([^"'`]*)["'`])re"};
    const std::set<std::string_view> table(command_names().begin(), command_names().end());
    std::set<std::string> called;
    for (const auto& entry : std::filesystem::directory_iterator{KORVANA_WEB_DIR}) {
        if (entry.path().extension() != ".js") continue;
        std::ifstream in{entry.path()};
        std::stringstream text;
        text << in.rdbuf();
        const std::string script = text.str();
        for (std::sregex_iterator m{script.begin(), script.end(), call}, end; m != end; ++m) {
            const std::string name = (*m)[1];
            called.insert(name);
            EXPECT_TRUE(table.contains(name)) << entry.path().filename().string() << " calls \"" << name
                                              << "\", which no row of the dispatcher's table answers";
        }
    }
    // The scan reads both forms of call: a direct invoke, and the result view's deliver.
    EXPECT_TRUE(called.contains("run_pipeline"));
    EXPECT_TRUE(called.contains("apply"));
    EXPECT_GE(called.size(), 20u);
}

TEST_F(Dispatch, argument_errors_reject_with_the_reader_texts) {
    std::vector<std::uint8_t> bytes{1, 2, 3};
    struct Case { const char* command; shell::InvokeBody args; std::string want; };
    const Case cases[] = {
        {"log", json::object(), "invalid args `message` for command `log`: command log missing required key message"},
        {"log", json{{"message", 5}},
         "invalid args `message` for command `log`: invalid type: integer `5`, expected a string"},
        {"log", json{{"message", nullptr}}, "invalid args `message` for command `log`: invalid type: null, expected a string"},
        {"log", bytes,
         "invalid args `message` for command `log`: command log expected a value for key message but the IPC call "
         "used a bytes payload"},
        {"dismiss", json{{"restoreFocus", "yes"}},
         "invalid args `restoreFocus` for command `dismiss`: invalid type: string \"yes\", expected a boolean"},
        {"burst", json{{"cx", "a"}}, "invalid args `cx` for command `burst`: invalid type: string \"a\", expected f64"},
        {"burst", json{{"cx", 1}, {"cy", 2.5}, {"c1", "#fff"}},
         "invalid args `c2` for command `burst`: command burst missing required key c2"},
        {"secret_set", json{{"host", "h"}, {"name", json::array()}, {"value", "v"}},
         "invalid args `name` for command `secret_set`: invalid type: sequence, expected a string"},
        {"set_tester_mode", json{{"isTester", 1}},
         "invalid args `isTester` for command `set_tester_mode`: invalid type: integer `1`, expected a boolean"},
        {"open_dashboard", json{{"section", json::object()}},
         "invalid args `section` for command `open_dashboard`: invalid type: map, expected a string"},
        {"receipt_ingest", json{{"actionId", "a"}, {"label", "l"}},
         "invalid args `receipt` for command `receipt_ingest`: command receipt_ingest missing required key receipt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(rejection(c.command, c.args), c.want);
    }
}

TEST_F(Dispatch, optional_arguments_treat_missing_and_null_alike) {
    // Past the argument reader, the call reaches the body: dismiss hides the popover and says so.
    shell::WindowSpec popover;
    popover.label = "popover";
    ASSERT_TRUE(app.shell->build_window(popover));
    const json dismiss_args[] = {json::object(), json{{"restoreFocus", nullptr}}, json{{"restoreFocus", false}}};
    for (const auto& args : dismiss_args) {
        SCOPED_TRACE(args.dump());
        const auto before = app.shell->emitted().size();
        EXPECT_TRUE(value("dismiss", args).is_null());
        app.shell->run_main_queue();
        const auto emitted = app.shell->emitted();
        ASSERT_EQ(emitted.size(), before + 1);
        EXPECT_EQ(emitted.back().target, std::optional<std::string>{"popover"});
        EXPECT_EQ(emitted.back().event, "korvana-hidden");
    }
    EXPECT_TRUE(value("open_dashboard", json{{"section", nullptr}}).is_null());
    EXPECT_EQ(app.opener.urls().back(), "https://korvana.test/dashboard");
    // An integer is a number.
    EXPECT_TRUE(value("burst", json{{"cx", 10}, {"cy", -3}, {"c1", "a"}, {"c2", "b"}}).is_null());
    // Commands without arguments ignore a byte body; unnamed members are ignored.
    EXPECT_TRUE(value("pipeline_cancel", std::vector<std::uint8_t>{9}).is_null());
    EXPECT_EQ(value("qr_matrix", json{{"text", "hello"}, {"extra", 1}}).size(), 21u);
}

json settings_args() {
    return json{{"theme", "light"},  {"appLang", "de"},         {"actionConfig", {{"a1", {{"tone", "warm"}}}}},
                {"autostart", true}, {"modelMode", "provider"}, {"providerBaseUrl", "https://p.example"},
                {"localAgent", ""},  {"preferLocal", true}};
}

TEST_F(Dispatch, set_settings_requires_every_argument_and_takes_null_as_a_value) {
    auto args = settings_args();
    args.erase("actionConfig");
    EXPECT_EQ(rejection("set_settings", args),
              "invalid args `actionConfig` for command `set_settings`: command set_settings missing required key "
              "actionConfig");
    args = settings_args();
    args["appLang"] = false;
    EXPECT_EQ(rejection("set_settings", args),
              "invalid args `appLang` for command `set_settings`: invalid type: boolean `false`, expected a string");
    EXPECT_FALSE(std::filesystem::exists(app.ctx->settings_path)) << "a rejected call saves nothing";
    EXPECT_EQ(value("get_settings")["theme"], "dark");

    args = settings_args();
    args["actionConfig"] = nullptr;
    EXPECT_TRUE(value("set_settings", args).is_null());
    EXPECT_TRUE(value("get_settings")["action_config"].is_null());
}

TEST_F(Dispatch, set_settings_saves_swaps_applies_logs_and_starts_the_sync) {
    int tasks_before = app.tasks.spawned();
    auto calls_before = app.autostart.calls().size();
    EXPECT_TRUE(value("set_settings", settings_args()).is_null());

    auto got = value("get_settings");
    EXPECT_EQ(got, (json{{"theme", "light"}, {"app_lang", "de"}, {"action_config", {{"a1", {{"tone", "warm"}}}}},
                         {"autostart", true}, {"settings_dirty", true}, {"model_mode", "provider"},
                         {"provider_base_url", "https://p.example"}, {"local_agent", ""}, {"prefer_local", true}}));
    // The page receives the record's keys in the record's order, not sorted.
    EXPECT_EQ(call("get_settings").text,
              R"({"theme":"light","app_lang":"de","action_config":{"a1":{"tone":"warm"}},"autostart":true,)"
              R"("settings_dirty":true,"model_mode":"provider","provider_base_url":"https://p.example",)"
              R"("local_agent":"","prefer_local":true})");
    auto file = parse_settings(platform::read_file(app.ctx->settings_path).value());
    ASSERT_TRUE(file.has_value());
    EXPECT_TRUE(file->settings_dirty);
    EXPECT_EQ(*file, app.ctx->settings);
    // Launch at login is applied even though the value did not change.
    EXPECT_EQ(app.autostart.calls().size(), calls_before + 1);
    auto messages = app.log_messages();
    // By key, never by value: a value may be anything the page sent.
    EXPECT_EQ(messages.back(),
              "settings saved: changed theme, app_lang, action_config, model_mode, provider_base_url, prefer_local");
    EXPECT_EQ(messages[messages.size() - 2], "autostart: enabled");
    EXPECT_EQ(app.tasks.spawned(), tasks_before + 1) << "the sync is started, not awaited";

    auto args = settings_args();
    args["autostart"] = false;
    args["actionConfig"] = json::array({"x", 1});
    value("set_settings", args);
    EXPECT_EQ(app.autostart.calls().back(), "disable");
    EXPECT_EQ(app.log_messages().back(), "settings saved: changed action_config, autostart");
    value("set_settings", args);
    EXPECT_EQ(app.log_messages().back(), "settings saved: no change");
    EXPECT_EQ(value("get_settings")["action_config"], json::array({"x", 1}));
}

TEST_F(Dispatch, set_settings_saves_before_launch_at_login_and_answers_a_failed_save) {
    auto args = settings_args();
    args["autostart"] = false;
    EXPECT_TRUE(value("set_settings", args).is_null());
    ASSERT_FALSE(app.autostart.is_enabled().value());

    // Launch at login that cannot be turned on: the answer says so, and settings.json keeps it off
    // as the entry is, while the rest of the change stands.
    app.autostart.fail_with("denied by test");
    int tasks_before = app.tasks.spawned();
    args = settings_args();
    args["theme"] = "system";
    EXPECT_EQ(rejection("set_settings", args), "launch at login not turned on (denied by test); it stays off");
    EXPECT_FALSE(app.autostart.is_enabled().value());
    auto stored = value("get_settings");
    EXPECT_EQ(stored["theme"], "system");
    EXPECT_FALSE(stored["autostart"].get<bool>());
    EXPECT_TRUE(stored["settings_dirty"].get<bool>());
    EXPECT_FALSE(load_settings(app.ctx->settings_path).autostart) << "the file and the entry agree";
    auto messages = app.log_messages();
    EXPECT_EQ(messages[messages.size() - 2], "autostart: enable failed: denied by test");
    EXPECT_EQ(messages.back(), "settings saved: changed theme");
    EXPECT_EQ(app.tasks.spawned(), tasks_before + 1) << "what was saved is synchronised";

    // A failure that leaves the entry as asked (off already) is no refusal: nothing disagrees.
    args["autostart"] = false;
    args["theme"] = "dark";
    EXPECT_TRUE(value("set_settings", args).is_null());
    EXPECT_EQ(app.log_messages()[app.log_messages().size() - 2], "autostart: disable failed: denied by test");
    EXPECT_EQ(value("get_settings")["theme"], "dark");
    app.autostart.fail_with("");

    // A save that fails is the answer: nothing else follows it.
    tasks_before = app.tasks.spawned();
    ASSERT_TRUE(platform::write_file_atomic(app.root / "blocker", "x").has_value());
    app.ctx->settings_path = app.root / "blocker" / "settings.json";
    const auto autostart_calls = app.autostart.calls().size();
    args["theme"] = "light";
    const std::string text = rejection("set_settings", args);
    EXPECT_TRUE(text.starts_with("settings not saved: cannot create a file beside ")) << text;
    EXPECT_EQ(value("get_settings")["theme"], "dark");
    EXPECT_EQ(app.autostart.calls().size(), autostart_calls);
    EXPECT_EQ(app.log_messages().back().rfind("settings: settings.json could not be written (", 0), 0u)
        << app.log_messages().back();
    EXPECT_EQ(app.tasks.spawned(), tasks_before);
}

// Each field holds what its meaning allows: the choices the pages offer, a URL's length, and for
// the action configuration a depth and a size. Anything else is refused naming the key, with no
// value echoed, and nothing is saved, applied or logged as saved.
TEST_F(Dispatch, set_settings_refuses_values_out_of_their_bounds) {
    EXPECT_TRUE(value("set_settings", settings_args()).is_null());
    const std::string stored = platform::read_file(app.ctx->settings_path).value();
    const std::string ten_mb(10 << 20, 'x');
    json deep = 1;
    for (int i = 0; i < 2000; ++i) deep = json::array({std::move(deep)});
    json wide = json::object();
    for (int i = 0; i < 40000; ++i) wide[fmt::format("action-{:06}", i)] = {{"tone", "a warm and friendly tone"}};
    struct Case { const char* key; json value; std::string detail; };
    const Case cases[] = {
        {"theme", "solarized", "not one of dark, light, system"},
        {"theme", ten_mb, "a string of 10485760 bytes, more than the 64 this key may hold"},
        {"appLang", "pt", "not one of en, fr, it, es, de, nl"},
        {"appLang", ten_mb, "a string of 10485760 bytes, more than the 64 this key may hold"},
        {"modelMode", "fast", "not one of default, provider, local"},
        {"localAgent", "bash", "not one of \"\", claude, codex"},
        {"providerBaseUrl", "https://p.example/" + std::string(8192, 'v'),
         "a string of 8210 bytes, more than the 8192 this key may hold"},
        {"actionConfig", deep, "nested deeper than 32 levels"},
        {"actionConfig", wide, "more than 1048576 bytes as JSON text"},
        {"actionConfig", json{{"a1", {{"tone", std::string("caf\xC3")}}}}, "holds text that is not valid UTF-8"},
    };
    const auto autostart_calls = app.autostart.calls().size();
    const auto lines = app.log_messages().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto args = settings_args();
        args[c.key] = c.value;
        EXPECT_EQ(rejection("set_settings", args),
                  fmt::format("invalid args `{}` for command `set_settings`: {}", c.key, c.detail));
    }
    EXPECT_EQ(platform::read_file(app.ctx->settings_path).value(), stored);
    EXPECT_EQ(app.autostart.calls().size(), autostart_calls);
    EXPECT_EQ(app.log_messages().size(), lines) << app.log_messages().back();
    // At the bounds themselves the change is taken.
    auto args = settings_args();
    json edge = 1;
    for (int i = 0; i < 31; ++i) edge = json::array({std::move(edge)});
    args["actionConfig"] = json{{"a1", edge}};
    args["providerBaseUrl"] = std::string(8192, 'u');
    args["localAgent"] = "codex";
    EXPECT_TRUE(value("set_settings", args).is_null());
    EXPECT_EQ(value("get_settings")["local_agent"], "codex");
}

// Every command with every argument missing, null, of the wrong type, 10 MB long and not valid
// text: each call is answered once; what the reader refuses names the command and the key; no
// answer echoes what it was sent; nothing oversized reaches the log or a store. (How long each holds
// the main loop: korvana_hostile_args_bench.)
TEST_F(Dispatch, every_command_answers_hostile_arguments_once_and_bounded) {
    const auto calls = testing_support::hostile_calls();
    ASSERT_GT(calls.size(), 120u);
    std::set<std::string> commands;
    for (const auto& c : calls) {
        SCOPED_TRACE(c.command + " " + c.key + " " + c.variant);
        commands.insert(c.command);
        auto call = app.shell->invoke(c.command, c.args);
        app.tasks.run_all();
        ASSERT_EQ(call->answers, 1);
        ASSERT_TRUE(call->answer.has_value());
        const std::string text = call->answer->value.is_string() ? call->answer->value.get<std::string>()
                                                                  : call->answer->value.dump();
        EXPECT_EQ(text.find(std::string(64, 'x')), std::string::npos) << text.substr(0, 200);
        if (!call->answer->ok) {
            EXPECT_LT(text.size(), 512u) << text.substr(0, 200);
        }
        if (!c.refused) continue;
        EXPECT_FALSE(call->answer->ok);
        EXPECT_TRUE(text.starts_with(fmt::format("invalid args `{}` for command `{}`: ", c.key, c.command))) << text;
    }
    EXPECT_EQ(commands.size(), command_names().size()) << "every command of the table";
    for (const auto& line : log_snapshot(app.ctx->log_ring)) EXPECT_LT(line.size(), 17u * 1024) << line.substr(0, 200);
    for (const auto& file : {app.ctx->settings_path, receipts_path(app.context().runtime)}) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        EXPECT_TRUE(ec || size < (std::uintmax_t{1} << 20)) << file << " holds " << size << " bytes";
    }
    EXPECT_EQ(app.store.peek(testing_support::test_identifier, "client-secrets"), std::nullopt) << "nothing stored";
    EXPECT_TRUE(app.trigger_thread_ended());
}

TEST_F(Dispatch, async_commands_answer_once_from_their_task) {
    struct Case { const char* command; json args; std::string want; };
    const Case cases[] = {
        {"sign_in", json{{"provider", "GitHub"}}, "unknown sign-in provider"},
        {"sign_in", json::object(), "invalid args `provider` for command `sign_in`: command sign_in missing required key provider"},
        {"send_feedback", json{{"kind", "feedback"}, {"includeDiagnostics", false}},
         "invalid args `body` for command `send_feedback`: command send_feedback missing required key body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_EQ(app.tasks.run_all() >= 0, true);
        auto pending = app.shell->invoke(c.command, c.args);
        EXPECT_EQ(pending->answers, 0) << "the main thread returns before the answer";
        EXPECT_EQ(app.tasks.pending(), 1u);
        app.tasks.run_all();
        ASSERT_EQ(pending->answers, 1);
        ASSERT_TRUE(pending->answer.has_value());
        EXPECT_FALSE(pending->answer->ok);
        EXPECT_EQ(pending->answer->value, c.want);
    }
}

// Every command that a task answers, with arguments that reach its body, and how many tasks it passes
// through before it answers (a worker task that hands its wait to the blocking pool: two).
struct TaskCommand {
    const char* command;
    json args;
    int tasks;
};
const TaskCommand task_commands[] = {
    {"sign_in", json{{"provider", "github"}}, 2},
    {"run_pipeline",
     json{{"runId", "r"}, {"actionId", "a"}, {"steps", json::array({json{{"venue", "server"}}})}, {"input", "x"}}, 1},
    {"receipts_flush", json::object(), 2},
    {"send_feedback", json{{"kind", "feedback"}, {"body", "b"}, {"includeDiagnostics", false}}, 1},
    {"auth_status", json::object(), 1},
    {"action_fetch_info", json::object(), 1},
    {"sign_out", json::object(), 1},
    {"secret_set", json{{"host", "api.example.com"}, {"name", "key"}, {"value", "v"}}, 1},
    {"secret_delete", json{{"host", "api.example.com"}, {"name", "key"}}, 1},
    {"secret_list", json::object(), 1},
};

// One pending receipt, so that receipts_flush reaches its upload.
void put_pending_receipt(const RuntimeContext& runtime) {
    const std::string doc = R"({"history":[],"pending":[{"receipt_id":"p-1","v":2}]})";
    ASSERT_TRUE(platform::write_file_atomic(receipts_path(runtime), doc).has_value());
}

TEST_F(Dispatch, a_call_whose_task_is_dropped_unrun_still_settles) {
    // A runtime may let go of a task without running it (it is shutting down, the task was
    // cancelled): the call is rejected then, at whichever task it was dropped.
    put_pending_receipt(app.context().runtime);
    for (const auto& c : task_commands) {
        for (int ran = 0; ran < c.tasks; ++ran) {
            SCOPED_TRACE(fmt::format("{} dropped after {} of its tasks ran", c.command, ran));
            ASSERT_EQ(app.tasks.pending(), 0u);
            auto call = app.shell->invoke(c.command, c.args);
            for (int i = 0; i < ran; ++i) ASSERT_TRUE(app.tasks.run_one());
            EXPECT_EQ(call->answers, 0);
            EXPECT_EQ(app.tasks.discard_pending(), 1u);
            EXPECT_EQ(call->answers, 1) << "left unsettled";
            if (call->answers == 0) continue;
            EXPECT_FALSE(call->answer->ok);
            EXPECT_EQ(call->answer->value, "task ended without answering");
        }
    }
    // The credential queue whose draining task was dropped drains again for the next call.
    EXPECT_EQ(value("secret_list"), json::array());
}

class ThrowingOpener final : public platform::UrlOpener {
public:
    Result<void> open(std::string_view) override { throw std::bad_alloc(); }
};

// The started application over the real thread pool.
struct DispatchOnThePool : ::testing::Test {
    TestApp app;
    // Declared after the application: it is destroyed first, once every task has ended.
    std::unique_ptr<platform::TaskRuntime> pool = platform::make_thread_pool_runtime(2, 16);
    ThrowingOpener opener;

    void SetUp() override { ASSERT_TRUE(app.start_on(*pool).has_value()); }
    static bool answered_within(const std::shared_ptr<shell::HeadlessShell::Call>& call,
                                std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (call->answers.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return call->answers.load() != 0;
    }
};

TEST_F(DispatchOnThePool, a_call_whose_body_throws_settles_and_a_run_rejects_with_the_tasks_description) {
    // Memory runs out wherever each body first turns: the credential store (session token, client
    // secrets) and, for the sign-in, the browser.
    put_pending_receipt(app.context().runtime);
    app.store.throw_out_of_memory(true);
    set_session_token_cache(std::make_shared<TokenCache>(app.store, testing_support::test_identifier));
    app.ctx->opener = &opener;
    for (const auto& c : task_commands) {
        SCOPED_TRACE(c.command);
        auto call = app.shell->invoke(c.command, c.args);
        // A run answers within a second: the page's popover must not spin on.
        const bool answered =
            answered_within(call, std::chrono::seconds(c.command == std::string_view{"run_pipeline"} ? 1 : 20));
        EXPECT_TRUE(answered) << "never answered";
        if (!answered) continue;
        EXPECT_EQ(call->answers, 1);
        EXPECT_FALSE(call->answer->ok);
        const std::string text = call->answer->value.is_string() ? call->answer->value.get<std::string>() : "";
        EXPECT_NE(text.find("std::bad_alloc"), std::string::npos) << call->answer->value.dump();
        if (c.command == std::string_view{"run_pipeline"}) {
            EXPECT_EQ(text, "task failed: std::bad_alloc");
        }
    }
    app.store.throw_out_of_memory(false);
    pool.reset();
    // The failed run sent no event at all.
    for (const auto& e : app.shell->emitted()) EXPECT_NE(e.event, "korvana-pipeline") << e.payload.dump();
}

TEST_F(DispatchOnThePool, the_receipts_commands_wait_on_the_store_off_the_main_thread) {
    // A writer holds the store (a run saving a large receipts.json): the dispatching thread must go
    // on while the calls wait, and they answer once it lets go.
    std::promise<void> release;
    std::promise<void> holding;
    std::thread writer{[&] {
        std::lock_guard lock{receipts_lock()};
        holding.set_value();
        release.get_future().wait();
    }};
    holding.get_future().wait();
    std::shared_ptr<shell::HeadlessShell::Call> list, ingest;
    auto dispatched = std::async(std::launch::async, [&] {
        list = app.shell->invoke("receipts_list");
        ingest = app.shell->invoke("receipt_ingest", json{{"actionId", "a"}, {"label", "A"}, {"receipt", json::object()}});
    });
    const bool returned = dispatched.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the dispatching thread waited on the store";
    if (returned) {
        EXPECT_EQ(list->answers, 0);
        EXPECT_EQ(ingest->answers, 0);
    }
    release.set_value();
    writer.join();
    dispatched.wait();
    EXPECT_TRUE(answered_within(list, std::chrono::seconds(20)));
    EXPECT_TRUE(answered_within(ingest, std::chrono::seconds(20)));
    ASSERT_TRUE(list->answer && list->answer->ok);
    EXPECT_TRUE(list->answer->value.is_array());
    ASSERT_TRUE(ingest->answer && ingest->answer->ok);
    EXPECT_EQ(receipts_history_at(receipts_path(app.context().runtime)).size(), 1u);
}

TEST_F(DispatchOnThePool, sign_out_waits_on_a_stalled_keyring_off_the_main_thread_and_forgets_in_call_order) {
    ASSERT_TRUE(store_session_token("tok-out").has_value());
    ASSERT_EQ(app.store.peek(testing_support::test_identifier, "session"), "tok-out");
    app.store.hold_removes();
    auto out = app.shell->invoke("sign_out");
    // invoke came back while the delete is held in the store: the main thread did not wait for it.
    ASSERT_TRUE(app.store.wait_for_held_removes(1, std::chrono::seconds(30)))
        << "no delete is held: sign_out waited for the store on the main thread";
    EXPECT_EQ(out->answers, 0) << "sign_out answered on the main thread";

    // Meanwhile the main thread serves the page, and the calls sent after sign_out find no token.
    auto settings = app.shell->invoke("get_settings");
    auto qr = app.shell->invoke("qr_matrix", json{{"text", "hello"}});
    EXPECT_EQ(settings->answers, 1);
    EXPECT_EQ(qr->answers, 1);
    auto status = app.shell->invoke("auth_status");
    auto info = app.shell->invoke("action_fetch_info");
    ASSERT_TRUE(answered_within(status, std::chrono::seconds(20)));
    ASSERT_TRUE(answered_within(info, std::chrono::seconds(20)));
    EXPECT_EQ(status->answer->value, false);
    EXPECT_EQ(info->answer->value["apiToken"], "");
    EXPECT_EQ(out->answers, 0);

    app.store.release_removes();
    ASSERT_TRUE(answered_within(out, std::chrono::seconds(20)));
    EXPECT_TRUE(out->answer->ok) << out->answer->value;
    EXPECT_TRUE(out->answer->value.is_null());
    EXPECT_EQ(app.store.peek(testing_support::test_identifier, "session"), std::nullopt);
    std::vector<std::string> said;
    for (const auto& line : log_snapshot(app.ctx->log_ring))
        if (line.substr(9).starts_with("signed out")) said.push_back(line.substr(9));
    EXPECT_EQ(said, std::vector<std::string>{"signed out (token cleared from keychain)"});
}

TEST_F(Dispatch, run_pipeline_takes_its_generation_on_the_dispatching_thread) {
    // Unusable calls answer at once and leave the generation, and so any running run, alone.
    struct Case { const char* name; json args; std::string want; };
    const Case rejected[] = {
        {"missing input", json{{"runId", "r"}, {"actionId", "a"}, {"steps", json::array()}},
         "invalid args `input` for command `run_pipeline`: command run_pipeline missing required key input"},
        {"no step", json{{"runId", "r"}, {"actionId", "a"}, {"steps", json::array()}, {"input", "x"}},
         "empty pipeline"},
    };
    for (const auto& c : rejected) {
        SCOPED_TRACE(c.name);
        auto call = app.shell->invoke("run_pipeline", c.args);
        ASSERT_EQ(call->answers, 1);
        EXPECT_FALSE(call->answer->ok);
        EXPECT_EQ(call->answer->value, c.want);
        EXPECT_EQ(app.tasks.pending(), 0u);
        EXPECT_EQ(app.ctx->run_generation->load(), 0u);
    }
    auto bad = app.shell->invoke("run_pipeline",
                                 json{{"runId", "r"}, {"actionId", "a"}, {"steps", "x"}, {"input", "x"}});
    ASSERT_EQ(bad->answers, 1);
    EXPECT_EQ(bad->answer->value.get<std::string>().rfind("bad steps: ", 0), 0u);
    EXPECT_EQ(app.ctx->run_generation->load(), 0u);

    // Accepted steps: the generation moves before the call returns; the run waits for the pool, and its
    // answer for the run's end. The account service here refuses connections, so the run fails offline.
    auto run = app.shell->invoke("run_pipeline", json{{"runId", "p1"}, {"actionId", "a"},
                                                      {"steps", json::array({json{{"venue", "server"}}})},
                                                      {"input", "x"}});
    EXPECT_EQ(app.ctx->run_generation->load(), 1u);
    EXPECT_EQ(run->answers, 0);
    EXPECT_EQ(app.tasks.pending(), 1u);
    app.tasks.run_all();
    ASSERT_EQ(run->answers, 1);
    EXPECT_TRUE(run->answer->ok);
    EXPECT_TRUE(run->answer->value.is_null());
    bool failed_offline = false;
    for (const auto& e : app.shell->emitted())
        if (e.target == "popover" && e.event == "korvana-pipeline" && e.payload.value("ev", "") == "fail")
            failed_offline = e.payload.value("kind", "") == "offline" && e.payload.value("runId", "") == "p1";
    EXPECT_TRUE(failed_offline);
}

TEST_F(Dispatch, agents_installed_lists_the_agents_on_path) {
    char pattern[] = "/tmp/korvana-dispatch-agents-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string codex = dir + "/codex";
    std::ofstream(codex) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(codex.c_str(), 0700), 0);
    const char* old = std::getenv("PATH");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    ::setenv("PATH", dir.c_str(), 1);
    EXPECT_EQ(value("agents_installed"), json::array({"codex"}));
    ::unsetenv("PATH");
    EXPECT_EQ(value("agents_installed"), json::array());

    if (saved) ::setenv("PATH", saved->c_str(), 1);
    std::remove(codex.c_str());
    ::rmdir(dir.c_str());
}

TEST_F(Dispatch, log_command_writes_a_ui_line) {
    EXPECT_TRUE(value("log", json{{"message", "opened"}}).is_null());
    EXPECT_EQ(app.log_messages().back(), "ui: opened");
    value("log", json{{"message", ""}});
    auto lines = log_snapshot(app.ctx->log_ring);
    EXPECT_EQ(lines.back().size(), 13u);
    EXPECT_TRUE(lines.back().ends_with(" ui: ")) << lines.back();
}

TEST_F(Dispatch, pipeline_cancel_counts_up) {
    value("pipeline_cancel");
    value("pipeline_cancel");
    EXPECT_EQ(app.ctx->run_generation->load(), 2u);
}

TEST_F(Dispatch, auth_status_and_fetch_info_follow_the_token_cache) {
    EXPECT_EQ(value("auth_status"), false);
    EXPECT_EQ(value("action_fetch_info"),
              (json{{"apiKey", testing_support::test_key}, {"apiToken", ""}, {"backendUrl", testing_support::test_backend}}));
    store_session_token("tok-1");
    EXPECT_EQ(value("auth_status"), true);
    EXPECT_EQ(value("action_fetch_info")["apiToken"], "tok-1");
    EXPECT_EQ(value("action_fetch_info").dump(),
              R"({"apiKey":"00112233445566778899aabbccddeeff0011223344556677","apiToken":"tok-1","backendUrl":"http://127.0.0.1:1"})");
    clear_session_token();
    EXPECT_EQ(value("auth_status"), false);
}

TEST_F(Dispatch, receipts_list_answers_history_newest_first) {
    auto path = app.ctx->data_dir / "receipts.json";
    EXPECT_EQ(receipts_path(app.context().runtime), path);
    struct Case { const char* name; std::optional<std::string> file; json want; };
    const Case cases[] = {
        {"no file", std::nullopt, json::array()},
        {"three entries", R"({"history":[{"n":1},{"n":2},{"n":3}],"pending":[]})",
         json::array({{{"n", 3}}, {{"n", 2}}, {{"n", 1}}})},
        {"the document is an array", "[]", json::array()},
        {"history is not an array", R"({"history":{"n":1}})", json::array()},
        {"not JSON", "{", json::array()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        if (c.file) {
            ASSERT_TRUE(platform::write_file_atomic(path, *c.file).has_value());
        }
        EXPECT_EQ(value("receipts_list"), c.want);
    }
    EXPECT_EQ(load_receipts_from(app.root / "none.json"), new_receipts_document());
    EXPECT_EQ(new_receipts_document().dump(), R"({"history":[],"pending":[]})");
}

// Renders the matrix with a quiet zone as a PGM and reads it back with zbarimg.
std::string decode_with_zbar(const json& rows, const std::filesystem::path& dir) {
    const int scale = 8, quiet = 4;
    int n = static_cast<int>(rows.size());
    int side = (n + 2 * quiet) * scale;
    std::string pgm = fmt::format("P5\n{} {}\n255\n", side, side);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            int my = y / scale - quiet, mx = x / scale - quiet;
            bool dark = my >= 0 && my < n && mx >= 0 && mx < n && rows[my][mx].get<bool>();
            pgm.push_back(dark ? '\0' : '\xff');
        }
    auto file = dir / "code.pgm";
    EXPECT_TRUE(platform::write_file_atomic(file, pgm).has_value());
    std::string cmd = "zbarimg -q --raw '" + file.string() + "' 2>/dev/null";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "<popen failed>";
    std::string out;
    char buf[512];
    while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
    ::pclose(p);
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

TEST_F(Dispatch, qr_matrix_sizes_and_a_decoded_round_trip) {
    struct Case { const char* name; std::string text; int side; };  // 0: does not fit
    const Case cases[] = {
        {"hello", "hello", 21},
        {"empty text", "", 21},
        {"18 digits still fit version 1 (numeric mode)", std::string(18, '7'), 21},
        {"3,000 exclamation marks", std::string(3000, '!'), 0},
        {"2,331 bytes fill version 40", std::string(2331, 'x'), 177},
        {"2,332 bytes do not fit", std::string(2332, 'x'), 0},
        {"3,000 digits fit in numeric mode (version 29 holds 3,009)", std::string(3000, '7'), 133},
        {"5,596 digits fill version 40, the most any text can take", std::string(5596, '7'), 177},
        {"5,597 digits do not fit", std::string(5597, '7'), 0},
        {"10 MB is answered at once, without trying the encoder", std::string(10 << 20, '7'), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = value("qr_matrix", json{{"text", c.text}});
        if (c.side == 0) {
            EXPECT_TRUE(m.is_null());
            continue;
        }
        ASSERT_EQ(m.size(), static_cast<std::size_t>(c.side));
        for (const auto& row : m) {
            ASSERT_EQ(row.size(), static_cast<std::size_t>(c.side));
            for (const auto& cell : row) ASSERT_TRUE(cell.is_boolean());
        }
    }
    // Finder pattern at the top-left corner: no quiet zone in front of it.
    auto hello = value("qr_matrix", json{{"text", "hello"}});
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(hello[0][i].get<bool>());
        EXPECT_TRUE(hello[i][0].get<bool>());
    }
    EXPECT_FALSE(hello[1][1].get<bool>());
    EXPECT_TRUE(hello[3][3].get<bool>());

    // Digits, upper-case runs and bytes, so the encoder mixes segment modes. (ASCII only: without
    // an ECI header zbarimg guesses the byte charset, which says nothing about our matrix.)
    const std::string text = "https://korvana.example/r/ABCDEF?x=12345678901234567890&y=two";
    auto m = value("qr_matrix", json{{"text", text}});
    EXPECT_EQ(decode_with_zbar(m, app.root.path()), text);
}

}  // namespace
}  // namespace korvana
