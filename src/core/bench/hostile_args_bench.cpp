// How long each page command holds the main loop with hostile arguments: every key missing, null,
// of the wrong type, 10 MB long and not valid text (the page's lone surrogate), each call timed from
// the bridge's reading of the message to the dispatcher's return, as the real shell runs both on
// the main thread. Work handed to the task runtime is run afterwards, untimed. Prints per command
// the longest reading of its message (what a 10 MB message costs any command) beside the JSON
// library's own parse of the same text, the longest
// dispatch, the call that made it, and its ratio to the same command's dispatch with a page's own
// arguments in this run.
//
//   korvana_hostile_args_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/commands/test_hostile_args.h"
#include "core/test_app.h"
#include "shell/gtk/bridge_args.h"

namespace {

using namespace korvana;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The message as the page's JSON.stringify writes it; broken text arrives as a lone surrogate.
std::string message_text(const std::string& command, const json& args, bool broken) {
    json message{{"kind", "invoke"}, {"command", command}, {"args", args}};
    std::string text = message.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!broken) return text;
    const std::string replaced = json("caf\xEF\xBF\xBD").dump();  // the cut character, as replace wrote it
    if (auto at = text.find(replaced); at != std::string::npos) text.replace(at, replaced.size(), R"("caf\ud800")");
    return text;
}

// The main thread's share of one call: reading the message, then dispatching it, each timed.
struct Stall {
    double read_ms = 0;
    double parse_ms = 0;  // the library's own parse of the same text, for the reader's overhead
    double dispatch_ms = 0;
};

Stall stall_of(testing_support::TestApp& app, const std::string& command, const json& args, bool broken) {
    const std::string text = message_text(command, args, broken);
    const auto parse_start = Clock::now();
    const json parsed = json::parse(text, nullptr, false);
    const double parse_ms = std::chrono::duration<double, std::milli>(Clock::now() - parse_start).count();
    if (parsed.is_discarded() && !broken) std::exit(2);
    const auto start = Clock::now();
    auto read = shell::read_bridge_message(text);
    const auto read_end = Clock::now();
    std::shared_ptr<shell::HeadlessShell::Call> call;
    if (read) call = app.shell->invoke(command, std::move((*read)["args"]));
    const auto end = Clock::now();
    app.tasks.run_all();
    if (call && call->answers.load() != 1) {
        std::fprintf(stderr, "%s was answered %d times\n", command.c_str(), call->answers.load());
        std::exit(1);
    }
    return {std::chrono::duration<double, std::milli>(read_end - start).count(), parse_ms,
            std::chrono::duration<double, std::milli>(end - read_end).count()};
}

struct Worst {
    double read_ms = 0;      // the longest reading of a hostile message
    double parse_ms = 0;     // the library's parse of that same message
    double dispatch_ms = 0;  // the longest dispatch of a hostile call
    std::string what;        // the call of that dispatch
    double plain_ms = 0;     // the longest dispatch with a page's own arguments
};

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    testing_support::TestApp app;
    if (!app.start()) return 1;
    app.tasks.run_all();

    std::map<std::string, Worst> worst;
    const auto calls = testing_support::hostile_calls();
    for (int round = 0; round < rounds; ++round) {
        for (const auto& spec : testing_support::command_args_specs()) {
            auto& w = worst[std::string{spec.command}];
            w.plain_ms = std::max(w.plain_ms, stall_of(app, std::string{spec.command}, spec.args, false).dispatch_ms);
        }
        for (const auto& c : calls) {
            const Stall stall = stall_of(app, c.command, c.args, c.variant == "broken text");
            auto& w = worst[c.command];
            if (stall.read_ms > w.read_ms) {
                w.read_ms = stall.read_ms;
                w.parse_ms = stall.parse_ms;
            }
            if (stall.dispatch_ms > w.dispatch_ms) {
                w.dispatch_ms = stall.dispatch_ms;
                w.what = (c.key.empty() ? std::string{"(unnamed member)"} : c.key) + " " + c.variant;
            }
        }
    }
    std::printf("%-26s %10s %10s %12s %10s %8s  %s\n", "command", "read ms", "parse ms", "dispatch ms", "plain ms",
                "ratio", "longest dispatch with");
    double longest_read = 0, longest_dispatch = 0;
    for (const auto& [command, w] : worst) {
        longest_read = std::max(longest_read, w.read_ms);
        longest_dispatch = std::max(longest_dispatch, w.dispatch_ms);
        std::printf("%-26s %10.2f %10.2f %12.3f %10.3f %8.1f  %s\n", command.c_str(), w.read_ms, w.parse_ms,
                    w.dispatch_ms, w.plain_ms,
                    w.plain_ms > 0 ? w.dispatch_ms / w.plain_ms : 0.0, w.what.c_str());
    }
    std::printf("longest reading of a hostile message: %.2f ms; longest dispatch of a hostile call: %.2f ms (%d rounds)\n",
                longest_read, longest_dispatch, rounds);
    // trigger_test left a detached trigger thread reading the application: let it end first.
    return app.trigger_thread_ended() ? 0 : 1;
}
