#include "core/commands/dispatcher.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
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

namespace korvana {

namespace {

using Arm = CommandResult (*)(shell::Shell&, const CommandArgs&);
using Own = void (*)(shell::Shell&, shell::Invoke&);

AppCtx& ctx_of(shell::Shell& app) {
    auto ctx = app.try_state<AppCtx>();
    if (!ctx) {
        // Commands are served only after start-up registered AppCtx; reaching here is a broken invariant.
        std::fputs("AppCtx is not registered: a command ran before start-up finished\n", stderr);
        std::abort();
    }
    return *ctx;  // AppCtx stays registered for the life of the process
}

// sync: on the main thread before handle_invoke returns. async: a task. keyring: the body waits on the
// credential store (an unlock prompt can hold it for long), so it runs on the blocking pool;
// keyring_queue: the same, one after another in the order sent, so read-modify-write cycles never overlap.
// files: the body reads or writes a store whose size the main loop must not wait on (receipts.json,
// whose lock a run's writer may hold), so it runs on the blocking pool too. own: the command answers
// by itself: its entry gets the call as it came, reads its arguments where its order needs them and
// hands the answer on to the tasks it starts (sign_in, sign_out, run_pipeline, receipts_flush).
enum class Mode { sync, async, keyring, keyring_queue, files, own };

// A row is made either with a body (a lambda, so never null) or with an entry that answers by itself
// (a function, so never null); the table's check below sees that each row took the one its mode needs.
struct Command {
    std::string_view name;
    Mode mode;
    Arm arm = nullptr;  // every mode but own: the body, over the arguments read for it
    Own own = nullptr;  // Mode::own: the entry that answers the call itself

    template <class Body>
    constexpr Command(std::string_view command, Mode how, Body body) : name(command), mode(how), arm(+body) {}
    constexpr Command(std::string_view command, void (&entry)(shell::Shell&, shell::Invoke&))
        : name(command), mode(Mode::own), own(entry) {}
};

// The commands that answer by themselves (Mode::own); defined below, beside the helpers they use.
void run_pipeline_now(shell::Shell& app, shell::Invoke& call) noexcept;
void receipts_flush_now(shell::Shell& app, shell::Invoke& call);
void sign_in_now(shell::Shell& app, shell::Invoke& call);
void sign_out_now(shell::Shell& app, shell::Invoke& call);

constexpr Mode sync = Mode::sync;
constexpr Mode async = Mode::async;

// Arguments are read in table order; the first failure answers the call. The table's size is the
// number of page commands.
constexpr Command table[] = {
    {"log", sync, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto message = TRY(a.string("message"));
         return commands::log(ctx_of(app), message);
     }},
    {"apply", sync, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto text = TRY(a.string("text"));
         return commands::apply(app, ctx_of(app), text);
     }},
    {"set_clipboard_result", sync, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto text = TRY(a.string("text"));
         return commands::set_clipboard_result(app, ctx_of(app), text);
     }},
    {"dismiss", sync, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto restore = TRY(a.optional_boolean("restoreFocus"));
         return commands::dismiss(app, ctx_of(app), restore);
     }},
    {"burst", sync, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto cx = TRY(a.number("cx"));
         auto cy = TRY(a.number("cy"));
         auto c1 = TRY(a.string("c1"));
         auto c2 = TRY(a.string("c2"));
         return commands::burst(app, cx, cy, c1, c2);
     }},
    {"close_burst", sync, [](shell::Shell& app, const CommandArgs&) { return commands::close_burst(app); }},
    {"trigger_test", sync, [](shell::Shell& app, const CommandArgs&) { return commands::trigger_test(app); }},
    {"kill_hook_debug", sync,
     [](shell::Shell& app, const CommandArgs&) { return commands::kill_hook_debug(ctx_of(app)); }},
    {"get_settings", sync, [](shell::Shell& app, const CommandArgs&) { return commands::get_settings(ctx_of(app)); }},
    {"set_settings", sync, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         Settings s;
         s.theme = TRY(a.string("theme"));
         s.app_lang = TRY(a.string("appLang"));
         s.action_config = TRY(a.any("actionConfig"));
         s.autostart = TRY(a.boolean("autostart"));
         s.model_mode = TRY(a.string("modelMode"));
         s.provider_base_url = TRY(a.string("providerBaseUrl"));
         s.local_agent = TRY(a.string("localAgent"));
         s.prefer_local = TRY(a.boolean("preferLocal"));
         return commands::set_settings(app, ctx_of(app), std::move(s));
     }},
    {"auth_status", Mode::keyring, [](shell::Shell&, const CommandArgs&) { return commands::auth_status(); }},
    {"action_fetch_info", Mode::keyring,
     [](shell::Shell& app, const CommandArgs&) { return commands::action_fetch_info(ctx_of(app)); }},
    {"sign_in", sign_in_now},
    {"sign_out", sign_out_now},
    {"secret_set", Mode::keyring_queue, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto host = TRY(a.string("host"));
         auto name = TRY(a.string("name"));
         auto value = TRY(a.string("value"));
         return commands::secret_set(ctx_of(app), host, name, value);
     }},
    {"secret_delete", Mode::keyring_queue, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto host = TRY(a.string("host"));
         auto name = TRY(a.string("name"));
         return commands::secret_delete(ctx_of(app), host, name);
     }},
    {"secret_list", Mode::keyring_queue, [](shell::Shell& app, const CommandArgs&) { return commands::secret_list(ctx_of(app)); }},
    {"get_diagnostics", sync,
     [](shell::Shell& app, const CommandArgs&) { return commands::get_diagnostics(ctx_of(app)); }},
    {"copy_diagnostics", sync,
     [](shell::Shell& app, const CommandArgs&) { return commands::copy_diagnostics(ctx_of(app)); }},
    {"open_external", sync, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto url = TRY(a.string("url"));
         return commands::open_external(ctx_of(app), url);
     }},
    {"open_dashboard", sync, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto section = TRY(a.optional_string("section"));
         return commands::open_dashboard(ctx_of(app), section);
     }},
    {"set_tester_mode", sync, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto is_tester = TRY(a.boolean("isTester"));
         return commands::set_tester_mode(app, ctx_of(app), is_tester);
     }},
    {"start_update_from_popover", sync,
     [](shell::Shell& app, const CommandArgs&) { return commands::start_update_from_popover(app, ctx_of(app)); }},
    {"send_feedback", async, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         FeedbackArgs f;
         f.kind = TRY(a.string("kind"));
         f.name = TRY(a.optional_string("name"));
         f.email = TRY(a.optional_string("email"));
         f.body = TRY(a.string("body"));
         f.include_diagnostics = TRY(a.boolean("includeDiagnostics"));
         return commands::send_feedback(ctx_of(app), f);
     }},
    {"qr_matrix", sync, [](shell::Shell&, const CommandArgs& a) -> CommandResult {
         auto text = TRY(a.string("text"));
         return commands::qr_matrix(text);
     }},
    {"run_pipeline", run_pipeline_now},
    {"pipeline_cancel", sync,
     [](shell::Shell& app, const CommandArgs&) { return commands::pipeline_cancel(ctx_of(app)); }},
    {"receipts_list", Mode::files, [](shell::Shell& app, const CommandArgs&) { return commands::receipts_list(app); }},
    {"receipt_ingest", Mode::files, [](shell::Shell& app, const CommandArgs& a) -> CommandResult {
         auto action_id = TRY(a.string("actionId"));
         auto label = TRY(a.string("label"));
         auto receipt = TRY(a.any("receipt"));
         return commands::receipt_ingest(app, action_id, label, receipt);
     }},
    {"receipts_flush", receipts_flush_now},
    {"agents_installed", sync, [](shell::Shell&, const CommandArgs&) { return commands::agents_installed(); }},
};

static_assert(command_table_fault(table).empty(),
              "the page-command table has a row without a name, or a name in two rows");
static_assert(std::ranges::all_of(table,
                                  [](const Command& c) {
                                      return c.mode == Mode::own ? c.arm == nullptr : c.own == nullptr;
                                  }),
              "a page command answers either through its arm or by itself (Mode::own), never both");

constexpr auto names = [] {
    std::array<std::string_view, std::size(table)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = table[i].name;
    return out;
}();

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

// Runs one arm; nothing thrown by a body escapes as an exception, it becomes the answer's text.
CommandResult run_arm(const Command& cmd, shell::Shell& app, const std::string& name, const shell::InvokeBody& args) {
    try {
        CommandArgs reader{name, args};
        return cmd.arm(app, reader);
    } catch (const std::exception& e) {
        return std::unexpected(fmt::format("command {} failed: {}", name, e.what()));
    } catch (...) {
        return std::unexpected(fmt::format("command {} failed", name));
    }
}

// run_pipeline reads its arguments and takes its generation here on the dispatching thread, in call
// order; only the run itself moves to the blocking pool, whose task owns the answer.
void run_pipeline_now(shell::Shell& app, shell::Invoke& call) noexcept {
    try {
        CommandArgs a{call.command, call.args};
        auto read = [&]() -> std::expected<RunPipelineArgs, std::string> {
            RunPipelineArgs r;
            r.run_id = TRY(a.string("runId"));
            r.action_id = TRY(a.string("actionId"));
            r.label = TRY(a.optional_string("label"));
            r.def_hash = TRY(a.optional_string("defHash"));
            r.steps = TRY(a.any("steps"));
            r.input = TRY(a.string("input"));
            r.config = TRY(a.optional_any("config"));
            return r;
        };
        auto args = read();
        if (!args) {
            call.resolver.reject(std::move(args).error());
            return;
        }
        commands::run_pipeline(app, ctx_of(app), std::move(*args), call.resolver);
    } catch (const std::exception& e) {
        call.resolver.reject(fmt::format("command {} failed: {}", call.command, e.what()));
    } catch (...) {
        call.resolver.reject(fmt::format("command {} failed", call.command));
    }
}

// receipts_flush reads the pending list in a task and hands the upload to the blocking pool, which
// answers; no task worker waits on the network meanwhile.
void receipts_flush_now(shell::Shell& app, shell::Invoke& call) {
    shell::Shell* handle = &app;
    app.tasks().spawn(platform::answering_task(owed_answer(call.resolver), [handle](const CommandAnswer& answer) {
        commands::receipts_flush(*handle, ctx_of(*handle), resolver_of(answer));
    }));
}

// Runs jobs one at a time on the blocking pool, in the order pushed. One per shell.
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

std::shared_ptr<KeyringQueue> keyring_queue(shell::Shell& app) {
    static std::mutex create_mutex;
    std::lock_guard lock{create_mutex};
    if (auto q = app.try_state<KeyringQueue>()) return q;
    app.manage(std::make_shared<KeyringQueue>());
    return app.try_state<KeyringQueue>();
}

// sign_in reads its argument in a task and hands the wait to the blocking pool, which answers; no task
// worker waits for the browser meanwhile.
void sign_in_now(shell::Shell& app, shell::Invoke& call) {
    shell::Shell* handle = &app;
    app.tasks().spawn(platform::answering_task(
        owed_answer(call.resolver), [handle, name = call.command, args = call.args](const CommandAnswer& answer) {
            CommandArgs a{name, args};
            auto provider = a.string("provider");
            if (!provider) return answer(std::unexpected(std::move(provider).error()));
            commands::sign_in(*handle, *provider, resolver_of(answer));
        }));
}

// sign_out forgets the token here, in the order the page's calls come, so the calls sent after it find
// none; the keychain's delete, which a locked or stalled store can hold up to its time limit, answers
// from the blocking pool as the other keyring commands do.
void sign_out_now(shell::Shell& app, shell::Invoke& call) {
    PendingSignOut pending;
    try {
        pending = commands::begin_sign_out();
    } catch (const std::exception& e) {
        return call.resolver.reject(fmt::format("command {} failed: {}", call.command, e.what()));
    }
    shell::Shell* handle = &app;
    app.tasks().spawn_blocking(platform::answering_task(
        owed_answer(call.resolver), [handle, pending = std::move(pending)](const CommandAnswer& answer) {
            answer(task_outcome(commands::sign_out(ctx_of(*handle), pending)));
        }));
}

}  // namespace

std::span<const std::string_view> command_names() { return names; }

bool handle_invoke(shell::Shell& app, shell::Invoke& call) {
    const Command* cmd = nullptr;
    for (const auto& c : table)
        if (c.name == call.command) {
            cmd = &c;
            break;
        }
    if (cmd == nullptr) return false;
    if (cmd->mode == Mode::own) {
        cmd->own(app, call);
        return true;
    }
    if (cmd->mode == Mode::sync) {
        answer_page(call.resolver, run_arm(*cmd, app, call.command, call.args));
        return true;
    }
    shell::Shell* handle = &app;
    auto job = platform::answering_task(
        owed_answer(call.resolver),
        [cmd, handle, name = std::move(call.command), args = std::move(call.args)](const CommandAnswer& answer) {
            answer(task_outcome(run_arm(*cmd, *handle, name, args)));
        });
    switch (cmd->mode) {
    case Mode::async: app.tasks().spawn(std::move(job)); break;
    case Mode::keyring:
    case Mode::files: app.tasks().spawn_blocking(std::move(job)); break;
    case Mode::keyring_queue: keyring_queue(app)->push(app.tasks(), std::move(job)); break;
    case Mode::sync:
    case Mode::own: break;
    }
    return true;
}

}  // namespace korvana
