// Throughput of the segment stream reader with token emission, and the delay from a token's arrival
// on the socket to its event, each against a baseline measured in the same run:
//   rate:  bare line splitting of the same bytes;
//   delay: a raw transfer that only looks at the chunks as libcurl hands them over.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dev_service.h"
#include "net/event_stream.h"
#include "net/http.h"
#include "runtime/pipeline.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The vector is taken by value because sorting reorders it. An even count gives the upper of the
// two middle values, so {1, 2, 3, 4} yields 3, and an empty one yields 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void bench_rate() {
    constexpr std::size_t lines = 1'000'000;
    std::string body;
    // The body is built before any clock starts. A line looks like data: {"t":"w0 "}, and the word
    // repeats after 1000 lines.
    for (std::size_t i = 0; i < lines; ++i) body += fmt::format("data: {{\"t\":\"w{} \"}}\n", i % 1000);
    body += "event: done\n";
    // Lines are 18 to 20 bytes with the newline, so most chunk ends fall inside a line and the
    // splitter has to carry the rest over to the next feed.
    constexpr std::size_t chunk = 16 * 1024;

    std::size_t split_lines = 0;
    auto t0 = Clock::now();
    {
        korvana::net::LineSplitter splitter;
        for (std::size_t off = 0; off < body.size(); off += chunk) {
            splitter.feed(std::string_view(body).substr(off, chunk), [&](std::string_view) {
                ++split_lines;
                return true;
            });
        }
    }
    const double base = seconds_since(t0);

    korvana::PipelineEnv env;
    // The generation is set to 1 and compared on each line below, so the measured time includes
    // that atomic load.
    env.run_generation = std::make_shared<std::atomic<std::uint64_t>>(1);
    std::size_t emitted_bytes = 0, events = 0;
    // The sink serialises each payload, as the bridge to the page does.
    env.emit_event = [&](const json& payload) {
        emitted_bytes += payload.dump().size();
        ++events;
    };
    const std::string run_id = "p1";
    t0 = Clock::now();
    {
        korvana::net::LineSplitter splitter;
        korvana::net::SegmentEventReader reader;
        // The reader fills this when a line carries a token. A line that ends the stream, here
        // "event: done", makes the callback return false, which stops the splitter and the loop.
        std::optional<std::string> piece;
        const auto& generation = *env.run_generation;
        auto on_line = [&](std::string_view line) {
            if (generation.load() != 1) return false;
            const auto r = reader.on_line(line, &piece);
            if (piece) korvana::emit_token_event(env, run_id, *piece);
            return r == korvana::net::SegmentEventReader::Read::more;
        };
        for (std::size_t off = 0; off < body.size(); off += chunk) {
            if (!splitter.feed(std::string_view(body).substr(off, chunk), on_line)) break;
        }
    }
    const double full = seconds_since(t0);
    std::printf("stream rate: %zu token lines, reader+emission %.0f lines/s (%zu events, %zu bytes), "
                "baseline bare split %.0f lines/s, ratio full/baseline time %.1f, %.1fx the 200000 lines/s "
                "target\n",
                lines, lines / full, events, emitted_bytes, split_lines / base, full / base,
                lines / full / 200000.0);
}

void bench_delay() {
    korvana::devservice::DevService service("bench-key");
    if (service.start(0) < 0) {
        std::printf("delay: cannot start the dev service\n");
        return;
    }
    constexpr int tokens = 1000;
    std::vector<std::string> words(tokens, "x");
    // The script sends 1000 tokens about 1 ms apart. With stamping on, a token's text is its send
    // time instead of "x", which both measurements parse back.
    service.set_script("stamp", json{{"tokens", words}, {"token_delay_ms", 1}, {"stamp", true}});

    // Baseline: arrival of each stamped line in libcurl's write callback.
    std::vector<double> raw;
    {
        korvana::net::Request request;
        request.method = "POST";
        request.url = service.base_url() + "/v1/runs/segment";
        request.headers = {{"x-api-key", "bench-key"}, {"content-type", "application/json"}};
        request.body = R"({"action_id":"stamp","def_hash":"","inputs":"","segment":0})";
        request.timeout = std::chrono::seconds(60);
        korvana::net::ResponseHandler handler;
        handler.on_body = [&](std::string_view chunk) {
            // The clock is read once, before the parsing, so tokens that share a chunk get the
            // same arrival time and parsing is not counted as delay.
            const auto now = Clock::now().time_since_epoch().count();
            for (std::size_t at = chunk.find("\"t\":\""); at != std::string_view::npos;
                 at = chunk.find("\"t\":\"", at + 1)) {
                // The searched text is 5 characters long, so the number starts at `at + 5`. Up to
                // 20 characters are cut out and std::stoll stops at the first one that is not a
                // digit. Dividing by 1e6 turns nanoseconds into milliseconds.
                raw.push_back((now - std::stoll(std::string(chunk.substr(at + 5, 20)))) / 1e6);
            }
            return korvana::net::Flow::go_on;
        };
        (void)korvana::net::perform(request, handler);
    }

    // The pipeline: the same stream through the segment reader to token events.
    std::vector<double> full;
    korvana::PipelineEnv env;
    env.backend_url = service.base_url();
    env.api_key = "bench-key";
    env.device_id = "bench";
    env.run_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    env.emit_event = [&](const json& payload) {
        if (payload["ev"] != "token") return;
        // The time is taken before the payload is serialised, so a token's own delay leaves that
        // cost out, though it can still hold up the tokens behind it.
        const auto now = Clock::now().time_since_epoch().count();
        (void)payload.dump();
        full.push_back((now - std::stoll(payload["t"].get<std::string>())) / 1e6);
    };
    korvana::RunArgs args;
    args.run_id = "p";
    args.action_id = "stamp";
    args.steps = json::parse("[{}]");
    // If preparation fails, the run is skipped and the report shows 0 pipeline tokens with a
    // median of 0.
    auto run = korvana::prepare_run(env, std::move(args));
    if (run) korvana::run_pipeline_blocking(env, *run);
    service.stop();

    // The printed token counts matter when reading the medians: fewer than 1000 on either side
    // means a stream was cut short. A base of 0 prints the ratio as 0 instead of dividing by it.
    const double base = median(raw), whole = median(full);
    std::printf("token delay on loopback (%zu/%zu tokens): send-to-event median %.3f ms, "
                "baseline send-to-chunk median %.3f ms, added %.3f ms, ratio %.2f\n",
                full.size(), raw.size(), whole, base, whole - base, base > 0 ? whole / base : 0.0);
}

}  // namespace

int main() {
    bench_rate();
    bench_delay();
    return 0;
}
