#include "core/commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/commands/command_args.h"
#include "core/commands/command_table.h"
#include "core/commands/commands.h"
#include "platform/tasks.h"
#include "runtime/receipts_store.h"

namespace korvana {

namespace {

using Context = std::shared_ptr<const CommandContext>;
using Arm = CommandResult (*)(const CommandContext&, const CommandArgs&);
using Own = void (*)(const Context&, shell::Invoke&);

// sync: on the main thread before the dispatcher returns. async: a task. keyring: the body waits on the
// credential store (an unlock prompt can hold it for long), so it runs on the blocking pool;
// keyring_queue: the same, one after another in the order sent, so read-modify-write cycles never overlap.
// files: the body's work grows with a store the main loop must not wait on (receipts.json, whose
// lock a run's writer may hold; the log's tail the diagnostics copy), so it runs on the blocking
// pool too. own: the command answers
// by itself: its entry gets the call as it came, reads its arguments where its order needs them and
// hands the answer on to the tasks it starts (sign_in, sign_out, run_pipeline, receipts_flush).
enum class Mode { sync, async, keyring, keyring_queue, files, own };

struct Command {
    std::string_view name;
    Mode mode;
    Arm arm = nullptr;  // every mode but own: the body, over the arguments read for it
    Own own = nullptr;  // Mode::own: the entry that answers the call itself
};

// What each argument may hold: its natural limit, so that no call costs the main loop, the log or a
// store more than that. A value past it is refused naming the command and the key.
namespace limits {
constexpr std::size_t log_message = 16 * 1024;        // one line of the page's own log
constexpr std::size_t result_text = max_segment_text_bytes;  // the most a run's text can be
constexpr std::size_t setting_choice = 64;             // a theme, a language, a model mode, an agent
constexpr std::size_t provider = 32;                   // what the sign-in takes
constexpr std::size_t secret_host = 253;               // a DNS name
constexpr std::size_t secret_name = 256;
constexpr std::size_t secret_value = 64 * 1024;
constexpr std::size_t dashboard_section = 64;
constexpr std::size_t feedback_kind = 32;
constexpr std::size_t feedback_field = 1024;           // a name or an address
constexpr std::size_t feedback_body = 64 * 1024;
constexpr std::size_t run_id = 128;
constexpr std::size_t action_id = 256;
constexpr std::size_t label = 1024;
constexpr std::size_t def_hash = 256;
constexpr JsonBounds steps{32, std::size_t{4} << 20};
constexpr JsonBounds run_config = action_config_bounds;
constexpr JsonBounds receipt{32, max_receipt_bytes};
}  // namespace limits

// The page's key of a settings field.
std::string_view settings_page_key(std::string_view key) {
    if (key == "app_lang") return "appLang";
    if (key == "action_config") return "actionConfig";
    if (key == "model_mode") return "modelMode";
    if (key == "provider_base_url") return "providerBaseUrl";
    if (key == "local_agent") return "localAgent";
    return key;
}

// The answer of a call that a task answers: it owns the page's resolver, so the call settles
// whatever its tasks do (see platform::TaskAnswer).
using CommandAnswer = platform::TaskAnswer<nlohmann::ordered_json>;

void answer_page(const shell::Resolver& page, CommandResult outcome) {
    if (outcome) page.resolve(std::move(*outcome));
    else page.reject_with(outcome.error().page_value());
}

// A body's answer as a task hands it on: a rejection as its text. Reason codes come only from
// bodies that run on the main thread and answer the page themselves (answer_page).
CommandAnswer::Outcome task_outcome(CommandResult outcome) {
    if (outcome) return std::move(*outcome);
    return std::unexpected(std::move(outcome.error().message));
}

CommandAnswer owed_answer(shell::Resolver page) {
    return CommandAnswer{[page = std::move(page)](CommandResult outcome) { answer_page(page, std::move(outcome)); }};
}

// A resolver for bodies that take one and hand it on to tasks of their own: it holds the owed
// answer, so when every copy of it is let go unanswered the call still settles.
shell::Resolver resolver_of(CommandAnswer answer) {
    return shell::Resolver{[answer = std::move(answer)](bool ok, nlohmann::ordered_json v) {
        if (ok) return answer(std::move(v));
        answer(std::unexpected(v.is_string() ? v.get<std::string>() : v.dump()));
    }};
}

// The commands that answer by themselves (Mode::own). They are defined ahead of the table: its check
// compares their addresses with null, which g++ under the null sanitizer folds only for a function it
// has already seen defined.

// run_pipeline reads its arguments and takes its generation here on the dispatching thread, in call
// order; only the run itself moves to the blocking pool, whose task owns the answer.
void run_pipeline_now(const Context& c, shell::Invoke& call) noexcept {
    try {
        CommandArgs a{call.command, call.args};
        auto read = [&]() -> std::expected<RunPipelineArgs, std::string> {
            RunPipelineArgs r;
            r.run_id = TRY(a.string("runId", limits::run_id));
            r.action_id = TRY(a.string("actionId", limits::action_id));
            r.label = TRY(a.optional_string("label", limits::label));
            r.def_hash = TRY(a.optional_string("defHash", limits::def_hash));
            r.steps = TRY(a.any("steps", limits::steps));
            r.input = TRY(a.string("input"));  // the selection: as long as the clipboard gave it
            r.config = TRY(a.optional_any("config", limits::run_config));
            return r;
        };
        auto args = read();
        if (!args) {
            call.resolver.reject(std::move(args).error());
            return;
        }
        commands::run_pipeline(c->runtime, *c->shell, std::move(*args), call.resolver);
    } catch (const std::exception& e) {
        call.resolver.reject(fmt::format("command {} failed: {}", call.command, e.what()));
    } catch (...) {
        call.resolver.reject(fmt::format("command {} failed", call.command));
    }
}

// receipts_flush reads the pending list in a task and hands the upload to the blocking pool, which
// answers; no task worker waits on the network meanwhile.
void receipts_flush_now(const Context& c, shell::Invoke& call) {
    c->shell->tasks().spawn(platform::answering_task(owed_answer(call.resolver), [c](const CommandAnswer& answer) {
        commands::receipts_flush(c->runtime, c->shell->tasks(), resolver_of(answer));
    }));
}

// sign_in reads its argument in a task and hands the wait to the blocking pool, which answers; no task
// worker waits for the browser meanwhile.
void sign_in_now(const Context& c, shell::Invoke& call) {
    c->shell->tasks().spawn(platform::answering_task(
        owed_answer(call.resolver), [c, name = call.command, args = call.args](const CommandAnswer& answer) {
            CommandArgs a{name, args};
            auto provider = a.string("provider", limits::provider);
            if (!provider) return answer(std::unexpected(std::move(provider).error()));
            commands::sign_in(c->account, *provider, resolver_of(answer));
        }));
}

// sign_out forgets the token here, in the order the page's calls come, so the calls sent after it find
// none; the keychain's delete, which a locked or stalled store can hold up to its time limit, answers
// from the blocking pool as the other keyring commands do.
void sign_out_now(const Context& c, shell::Invoke& call) {
    PendingSignOut pending;
    try {
        pending = commands::begin_sign_out();
    } catch (const std::exception& e) {
        return call.resolver.reject(fmt::format("command {} failed: {}", call.command, e.what()));
    }
    c->shell->tasks().spawn_blocking(platform::answering_task(
        owed_answer(call.resolver), [c, pending = std::move(pending)](const CommandAnswer& answer) {
            answer(task_outcome(commands::sign_out(*c->app, pending)));
        }));
}

constexpr Mode sync = Mode::sync;
constexpr Mode async = Mode::async;

// Arguments are read in table order; the first failure answers the call. The table's size is the
// number of page commands.
constexpr Command table[] = {
    {"log", sync, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto message = TRY(a.string("message", limits::log_message));
         return commands::log(*c.app, message);
     }},
    {"apply", sync, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto text = TRY(a.string("text", limits::result_text));
         return commands::apply(c.hotkey, text);
     }},
    {"set_clipboard_result", sync, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto text = TRY(a.string("text", limits::result_text));
         return commands::set_clipboard_result(c.hotkey, text);
     }},
    {"dismiss", sync, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto restore = TRY(a.optional_boolean("restoreFocus"));
         return commands::dismiss(c.hotkey, restore);
     }},
    {"burst", sync, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto cx = TRY(a.number("cx"));
         auto cy = TRY(a.number("cy"));
         auto c1 = TRY(a.string("c1"));
         auto c2 = TRY(a.string("c2"));
         return commands::burst(*c.shell, *c.app, cx, cy, c1, c2);
     }},
    {"close_burst", sync, [](const CommandContext& c, const CommandArgs&) { return commands::close_burst(*c.shell); }},
    {"trigger_test", sync, [](const CommandContext& c, const CommandArgs&) { return commands::trigger_test(c.hotkey); }},
    {"kill_hook_debug", sync,
     [](const CommandContext& c, const CommandArgs&) { return commands::kill_hook_debug(c.hotkey); }},
    {"get_settings", sync, [](const CommandContext& c, const CommandArgs&) { return commands::get_settings(*c.app); }},
    {"set_settings", sync, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         Settings s;
         s.theme = TRY(a.string("theme", limits::setting_choice));
         s.app_lang = TRY(a.string("appLang", limits::setting_choice));
         s.action_config = TRY(a.any("actionConfig", action_config_bounds));
         s.autostart = TRY(a.boolean("autostart"));
         s.model_mode = TRY(a.string("modelMode", limits::setting_choice));
         s.provider_base_url = TRY(a.string("providerBaseUrl", max_url_bytes));
         s.local_agent = TRY(a.string("localAgent", limits::setting_choice));
         s.prefer_local = TRY(a.boolean("preferLocal"));
         if (auto fault = settings_fault(s)) return std::unexpected(a.invalid(settings_page_key(fault->key), fault->detail));
         return commands::set_settings(c, std::move(s));
     }},
    {"auth_status", Mode::keyring, [](const CommandContext&, const CommandArgs&) { return commands::auth_status(); }},
    {"action_fetch_info", Mode::keyring,
     [](const CommandContext& c, const CommandArgs&) { return commands::action_fetch_info(*c.app); }},
    {.name = "sign_in", .mode = Mode::own, .own = sign_in_now},
    {.name = "sign_out", .mode = Mode::own, .own = sign_out_now},
    {"secret_set", Mode::keyring_queue, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto host = TRY(a.string("host", limits::secret_host));
         auto name = TRY(a.string("name", limits::secret_name));
         auto value = TRY(a.string("value", limits::secret_value));
         return commands::secret_set(*c.app, host, name, value);
     }},
    {"secret_delete", Mode::keyring_queue, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto host = TRY(a.string("host", limits::secret_host));
         auto name = TRY(a.string("name", limits::secret_name));
         return commands::secret_delete(*c.app, host, name);
     }},
    {"secret_list", Mode::keyring_queue, [](const CommandContext& c, const CommandArgs&) { return commands::secret_list(*c.app); }},
    {"get_diagnostics", Mode::files,
     [](const CommandContext& c, const CommandArgs&) { return commands::get_diagnostics(*c.app); }},
    {"copy_diagnostics", Mode::files,
     [](const CommandContext& c, const CommandArgs&) { return commands::copy_diagnostics(*c.app, c.hotkey); }},
    {"open_external", sync, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto url = TRY(a.string("url", max_url_bytes));
         return commands::open_external(*c.app, url);
     }},
    {"open_dashboard", sync, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto section = TRY(a.optional_string("section", limits::dashboard_section));
         return commands::open_dashboard(*c.app, section);
     }},
    {"set_tester_mode", sync, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto is_tester = TRY(a.boolean("isTester"));
         return commands::set_tester_mode(*c.shell, *c.app, is_tester);
     }},
    {"start_update_from_popover", sync,
     [](const CommandContext& c, const CommandArgs&) { return commands::start_update_from_popover(c.account); }},
    {"send_feedback", async, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         FeedbackArgs f;
         f.kind = TRY(a.string("kind", limits::feedback_kind));
         f.name = TRY(a.optional_string("name", limits::feedback_field));
         f.email = TRY(a.optional_string("email", limits::feedback_field));
         f.body = TRY(a.string("body", limits::feedback_body));
         f.include_diagnostics = TRY(a.boolean("includeDiagnostics"));
         return commands::send_feedback(*c.app, f);
     }},
    {"qr_matrix", sync, [](const CommandContext&, const CommandArgs& a) -> CommandResult {
         auto text = TRY(a.string("text"));
         return commands::qr_matrix(text);
     }},
    {.name = "run_pipeline", .mode = Mode::own, .own = run_pipeline_now},
    {"pipeline_cancel", sync,
     [](const CommandContext& c, const CommandArgs&) { return commands::pipeline_cancel(c.runtime); }},
    {"receipts_list", Mode::files, [](const CommandContext& c, const CommandArgs&) { return commands::receipts_list(c.runtime); }},
    {"receipt_ingest", Mode::files, [](const CommandContext& c, const CommandArgs& a) -> CommandResult {
         auto action_id = TRY(a.string("actionId", limits::action_id));
         auto label = TRY(a.string("label", limits::label));
         auto receipt = TRY(a.any("receipt", limits::receipt));
         return commands::receipt_ingest(c.runtime, action_id, label, receipt);
     }},
    {.name = "receipts_flush", .mode = Mode::own, .own = receipts_flush_now},
    {"agents_installed", sync, [](const CommandContext&, const CommandArgs&) { return commands::agents_installed(); }},
};

static_assert(command_table_fault(table).empty(),
              "the page-command table has a row without a name, or a name in two rows");
static_assert(std::ranges::all_of(table,
                                  [](const Command& c) {
                                      return c.mode == Mode::own ? c.own != nullptr && c.arm == nullptr
                                                                 : c.arm != nullptr && c.own == nullptr;
                                  }),
              "a page command answers either through its arm or by itself (Mode::own), never both or neither");

constexpr auto names = [] {
    std::array<std::string_view, std::size(table)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = table[i].name;
    return out;
}();

// Runs one arm; nothing thrown by a body escapes as an exception, it becomes the answer's text.
CommandResult run_arm(const Command& cmd, const CommandContext& c, const std::string& name,
                      const shell::InvokeBody& args) {
    try {
        CommandArgs reader{name, args};
        return cmd.arm(c, reader);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("command {} failed: {}", name, e.what()));
    } catch (...) {
        return std::unexpected(fmt::format("command {} failed", name));
    }
}

}  // namespace

// Runs jobs one at a time on the blocking pool, in the order pushed. One per dispatcher.
class KeyringQueue : public std::enable_shared_from_this<KeyringQueue> {
public:
    void push(platform::TaskRuntime& tasks, std::function<void()> job) {
        // The draining task's turn, armed only when this push starts a drain: a turn that never ran
        // (dropped unrun, or its spawn failed) lets the queued jobs go, which answers their calls,
        // and the next push drains afresh.
        struct Turn {
            explicit Turn(std::shared_ptr<KeyringQueue> q) : queue{std::move(q)} {}
            Turn(const Turn&) = delete;
            Turn& operator=(const Turn&) = delete;
            ~Turn() {
                if (armed) queue->abandon();
            }
            std::shared_ptr<KeyringQueue> queue;
            bool armed = false;
        };
        auto turn = std::make_shared<Turn>(shared_from_this());
        {
            std::lock_guard lock{m_mutex};
            m_jobs.push_back(std::move(job));
            if (m_draining) return;
            m_draining = true;
            turn->armed = true;
        }
        tasks.spawn_blocking([turn] {
            turn->armed = false;
            turn->queue->drain();
        });
    }

private:
    void drain() {
        for (;;) {
            std::function<void()> job;
            {
                std::lock_guard lock{m_mutex};
                if (m_jobs.empty()) {
                    m_draining = false;
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job();
        }
    }
    void abandon() noexcept {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock{m_mutex};
            dropped.swap(m_jobs);
            m_draining = false;
        }
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    bool m_draining = false;
};

std::span<const std::string_view> command_names() { return names; }

Dispatcher::Dispatcher(std::shared_ptr<const CommandContext> context)
    : m_context{std::move(context)}, m_keyring_queue{std::make_shared<KeyringQueue>()} {}

bool Dispatcher::handle(shell::Invoke& call) {
    const Command* cmd = nullptr;
    for (const auto& c : table)
        if (c.name == call.command) {
            cmd = &c;
            break;
        }
    if (cmd == nullptr) return false;
    if (cmd->mode == Mode::own) {
        cmd->own(m_context, call);
        return true;
    }
    if (cmd->mode == Mode::sync) {
        answer_page(call.resolver, run_arm(*cmd, *m_context, call.command, call.args));
        return true;
    }
    auto job = platform::answering_task(
        owed_answer(call.resolver),
        [cmd, c = m_context, name = std::move(call.command), args = std::move(call.args)](const CommandAnswer& answer) {
            answer(task_outcome(run_arm(*cmd, *c, name, args)));
        });
    platform::TaskRuntime& tasks = m_context->shell->tasks();
    switch (cmd->mode) {
    case Mode::async: tasks.spawn(std::move(job)); break;
    case Mode::keyring:
    case Mode::files: tasks.spawn_blocking(std::move(job)); break;
    case Mode::keyring_queue: m_keyring_queue->push(tasks, std::move(job)); break;
    case Mode::sync:
    case Mode::own: break;
    }
    return true;
}

}  // namespace korvana
