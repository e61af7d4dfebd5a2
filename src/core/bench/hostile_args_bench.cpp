// How long each page command holds the main loop with hostile arguments: every key missing, null,
// of the wrong type, 10 MB long and not valid text (the page's lone surrogate), each call timed from
// the bridge's reading of the message to the dispatcher's return, as the real shell runs both on
// the main thread. Work handed to the task runtime is run afterwards, untimed. Prints per command
// the longest stall, the call that made it, and its ratio to the same command with a page's own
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

// The main thread's share of one call: reading the message, then dispatching it.
double stall_ms(testing_support::TestApp& app, const std::string& command, const json& args, bool broken) {
    const std::string text = message_text(command, args, broken);
    const auto start = Clock::now();
    auto read = shell::read_bridge_message(text);
    std::shared_ptr<shell::HeadlessShell::Call> call;
    if (read) call = app.shell->invoke(command, std::move((*read)["args"]));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    app.tasks.run_all();
    if (call && call->answers.load() != 1) {
        std::fprintf(stderr, "%s was answered %d times\n", command.c_str(), call->answers.load());
        std::exit(1);
    }
    return ms;
}

struct Worst {
    double ms = 0;
    std::string what;
    double plain_ms = 0;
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
            w.plain_ms = std::max(w.plain_ms, stall_ms(app, std::string{spec.command}, spec.args, false));
        }
        for (const auto& c : calls) {
            const double ms = stall_ms(app, c.command, c.args, c.variant == "broken text");
            auto& w = worst[c.command];
            if (ms > w.ms) {
                w.ms = ms;
                w.what = (c.key.empty() ? std::string{"(unnamed member)"} : c.key) + " " + c.variant;
            }
        }
    }
    std::printf("%-26s %12s %12s %8s  %s\n", "command", "stall ms", "plain ms", "ratio", "longest with");
    double longest = 0;
    for (const auto& [command, w] : worst) {
        longest = std::max(longest, w.ms);
        std::printf("%-26s %12.2f %12.3f %8.1f  %s\n", command.c_str(), w.ms, w.plain_ms,
                    w.plain_ms > 0 ? w.ms / w.plain_ms : 0.0, w.what.c_str());
    }
    std::printf("longest stall of any hostile call: %.2f ms (%d rounds)\n", longest, rounds);
    // trigger_test left a detached trigger thread reading the application: let it end first.
    return app.trigger_thread_ended() ? 0 : 1;
}
