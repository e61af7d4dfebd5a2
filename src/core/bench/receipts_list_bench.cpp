// How long the main loop stalls while the Receipts page asks for a large history: the application
// over the headless shell with a real thread pool, a receipts.json of the size given (29 MB by
// default, a few run receipts each carrying a service's receipt of about 7 MB), and a main loop
// that measures the longest time between two of its turns while `receipts_list` is answered.
//
//   korvana_receipts_list_bench [megabytes] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/test_app.h"
#include "platform/files.h"
#include "platform/tasks.h"
#include "runtime/receipts_store.h"

namespace {

using namespace korvana;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// A service's receipt of about `bytes` as compact JSON: many small meter lines, as a bloated
// answer would carry them (parsing many small values costs more than one long string).
json bloated_receipt(std::size_t bytes, int seed) {
    json lines = json::array();
    std::size_t size = 0;
    for (int i = 0; size < bytes; ++i) {
        json line{{"kind", "llm"}, {"detail", "tokens " + std::to_string(seed * 1000000 + i)}, {"credits", i % 7},
                  {"meta", {{"key_source", "platform"}}}};
        size += line.dump().size() + 1;
        lines.push_back(std::move(line));
    }
    return json{{"total_credits", 3}, {"lines", std::move(lines)}};
}

struct Round {
    double stall_ms = 0;   // the longest time between two turns of the main loop
    double answer_ms = 0;  // from the call to its answer
};

Round one_round(testing_support::TestApp& app) {
    Round r;
    const auto start = Clock::now();
    auto last = start;
    auto call = app.shell->invoke("receipts_list");
    for (;;) {
        const auto now = Clock::now();
        r.stall_ms = std::max(r.stall_ms, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        if (call->answers.load() != 0) break;
        app.shell->run_main_queue();
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // an idle turn of the loop
    }
    r.answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!call->answer || !call->answer->ok || !call->answer->value.is_array()) {
        std::fprintf(stderr, "receipts_list did not answer a list\n");
        std::exit(1);
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const double megabytes = argc > 1 ? std::atof(argv[1]) : 29.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    auto pool = platform::make_thread_pool_runtime(2, 16);
    testing_support::TestApp app;
    if (!app.start_on(*pool)) return 1;

    // Four runs of a quarter each: at 29 MB, about 7.3 MB a run, as a bloating service leaves them.
    const auto target = static_cast<std::size_t>(megabytes * 1024 * 1024);
    const std::size_t per_receipt = target / 4;
    json doc = new_receipts_document();
    for (int i = 0; i < 4; ++i) {
        doc["history"].push_back(json{{"receipt_id", new_receipt_id()}, {"ts", 1700000000 + i}, {"action_id", "act"},
                                      {"label", "Act"}, {"venue", "server"}, {"settlement", "settled"},
                                      {"lines", json::array()}, {"total_glint", 0},
                                      {"server_receipts", json::array({bloated_receipt(per_receipt, i)})}});
    }
    const std::string text = receipts_json_text(doc);
    if (!platform::write_file_atomic(receipts_path(app.context().runtime), text)) return 1;
    std::printf("receipts.json: %.1f MB, %zu runs\n", static_cast<double>(text.size()) / (1024 * 1024),
                doc["history"].size());

    // The machine's own noise: the same loop with nothing asked of it, for as long as one answer took.
    double idle_stall_ms = 0;
    {
        auto last = Clock::now();
        const auto end = last + std::chrono::seconds(2);
        while (Clock::now() < end) {
            app.shell->run_main_queue();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            const auto now = Clock::now();
            idle_stall_ms = std::max(idle_stall_ms, std::chrono::duration<double, std::milli>(now - last).count());
            last = now;
        }
    }
    std::vector<Round> all;
    for (int i = 0; i < rounds; ++i) all.push_back(one_round(app));
    auto by_stall = all;
    std::sort(by_stall.begin(), by_stall.end(), [](const Round& a, const Round& b) { return a.stall_ms < b.stall_ms; });
    double worst_answer = 0;
    for (const auto& r : all) worst_answer = std::max(worst_answer, r.answer_ms);
    std::printf("main loop's longest stall: %.1f ms (median of %d rounds %.1f ms); answer within %.1f ms; "
                "idle loop's longest turn %.1f ms\n",
                by_stall.back().stall_ms, rounds, by_stall[by_stall.size() / 2].stall_ms, worst_answer, idle_stall_ms);
    pool.reset();
    return 0;
}
