// Large results in the real popover: the page host (the application's dispatcher, pipeline and GTK
// shell with the product's pages, its popover probed with --bench-probe) on a dev service, an X server
// of its own and a double Shift. For each case, the time from the native side's end of the run (its
// "pipeline: {id} done" line) to the page's end (the result finished and drawn to its end), and the
// longest the page's thread was held from the answer's first token (or its end) to the page's end. With --before, the same cases
// run on a second page host (a build of an older tree) in the same run, each case on both in turn, and
// the ratios are printed beside them. It asserts nothing and is not in ctest.
//
//   korvana_stream_bench [--before HOST] [--after HOST] [--limit SECONDS] [--only NAME,NAME…]
//
// The streamed cases come from the dev service as pieces of 16 bytes each; the emitted ones from a
// client step that emits one byte per call.
#include <gtest/gtest.h>  // before Xlib; the stage's header needs it

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/shell/test_support/page_host_stage.h"

namespace {

using namespace std::chrono_literals;
using korvana::shell::testing::PageHostStage;
using korvana::shell::testing::StageOptions;
using korvana::shell::testing::XScene;
using nlohmann::json;

struct Case {
    std::string id;       // letters and digits: typed into the list's filter
    std::string what;     // for the table
    std::string kind;     // "plain", "nobreak", "words", "markdown" or "emits"
    std::size_t size = 0;  // bytes of text, or emits
};

const std::vector<Case> all_cases = {
    {"plain100k", "100 KB plain text", "plain", 100'000},
    {"plain1m", "1 MB plain text", "plain", 1'000'000},
    {"plain10m", "10 MB plain text", "plain", 10'000'000},
    {"nobreak1m", "1 MB without a line break", "nobreak", 1'000'000},
    {"words1m", "1 MB of 1,000-character words", "words", 1'000'000},
    {"md100k", "100 KB markdown", "markdown", 100'000},
    {"md1m", "1 MB markdown", "markdown", 1'000'000},
    {"md10m", "10 MB markdown", "markdown", 10'000'000},
    {"emits20k", "20,000 one-byte emits", "emits", 20'000},
    {"emits2m", "2,000,000 one-byte emits", "emits", 2'000'000},
};

std::string repeat_to(const std::string& unit, std::size_t size) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) out += unit;
    out.resize(size);
    return out;
}

// The answer of a streamed case.
std::string text_of(const Case& c) {
    const std::string prose =
        "The quick brown fox jumps over the lazy dog while the committee reviews the quarterly figures, "
        "and nobody notices that the coffee machine has been making tea since Tuesday. ";
    if (c.kind == "plain") return repeat_to(prose + prose + prose + "\n\n", c.size);
    if (c.kind == "nobreak") return repeat_to(prose, c.size);
    if (c.kind == "words") return repeat_to(std::string(1000, 'w') + " ", c.size);
    // Markdown as an answer has it: headings, paragraphs with emphasis, lists, a table, code.
    const std::string section =
        "## A section heading\n\n" + prose + "It has **bold**, *emphasis* and `code`.\n\n"
        "- first point with a [link](https://example.com/a)\n- second point\n  - a nested one\n- third point\n\n"
        "| name | count | note |\n|---|--:|---|\n| alpha | 12 | fine |\n| beta | 7 | *late* |\n| gamma | 31 | ok |\n\n"
        "```cpp\nint main() { return 0; }\n```\n\n> A quoted line of someone's words.\n\n";
    return repeat_to(section, c.size);
}

// The text in pieces of 16 bytes, never cut inside a character.
std::vector<std::string> pieces_of(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t n = std::min<std::size_t>(16, text.size() - at);
        while (at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) ++n;
        out.push_back(text.substr(at, n));
        at += n;
    }
    return out;
}

bool post_file(const std::string& url, const std::string& body, const std::string& scratch) {
    const std::string path = scratch + "/body.json";
    std::ofstream(path, std::ios::binary) << body;
    return korvana::testing::run_capture("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' "
                                         "--data-binary @'" + path + "' '" + url + "'") == "200";
}

std::string sha256_of(const std::string& path) {
    const std::string out = korvana::testing::run_capture("sha256sum '" + path + "'");
    return out.substr(0, out.find(' '));
}

json action_of(const Case& c, const std::string& emitter) {
    json step = {{"venue", "server"}, {"artifact", "seg-" + c.id}};
    if (c.kind == "emits") {
        step = {{"venue", "client"},
                {"artifact", emitter},
                {"capabilities", {{"fuel", std::uint64_t{1} << 50}, {"memory_bytes", 16 << 20}, {"compute_ms", 600'000}}},
                {"config", {{"count", std::to_string(c.size)}}}};
    }
    json a = {{"id", c.id},           {"name", c.id},          {"icon", "*"},
              {"status", "active"},   {"plan", json::array({step})}, {"def_hash", c.id + "-1"},
              {"author", "korvana"},  {"pack_name", "Bench"},  {"config_schema", json::array()},
              {"hooks", json::array()}, {"sort_order", nullptr}, {"auto_order", false}};
    if (c.kind == "markdown") a["render"] = "markdown";
    return a;
}

long long wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the host's log as it grows, each new line stamped with the wall clock it was seen at.
class LogTail {
public:
    explicit LogTail(std::string path) : m_path(std::move(path)) {
        std::ifstream in(m_path, std::ios::binary | std::ios::ate);
        m_at = in ? static_cast<std::streamoff>(in.tellg()) : 0;
    }
    // New whole lines since the last call.
    std::vector<std::pair<long long, std::string>> poll() {
        std::vector<std::pair<long long, std::string>> out;
        std::ifstream in(m_path, std::ios::binary);
        if (!in) return out;
        in.seekg(m_at);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        m_at += static_cast<std::streamoff>(chunk.size());
        m_partial += chunk;
        const long long now = wall_ms();
        for (std::size_t nl; (nl = m_partial.find('\n')) != std::string::npos;) {
            out.emplace_back(now, m_partial.substr(0, nl));
            m_partial.erase(0, nl + 1);
        }
        return out;
    }

private:
    std::string m_path;
    std::streamoff m_at = 0;
    std::string m_partial;
};

struct Figures {
    bool ran = false;          // the run started
    bool held = false;         // the page was still held when the limit came: its block is a lower bound
    std::optional<double> native_s;    // run start (the page's run_pipeline) to the native end
    std::optional<double> page_after_s;  // native end to the page's end
    double longest_block_ms = 0;
    std::string note;
};

std::string after_probe(const std::string& line, const std::string& key) {
    const std::string mark = "korvana-probe: " + key + " ";
    const auto at = line.find(mark);
    return at == std::string::npos ? std::string() : line.substr(at + mark.size());
}

Figures run_case(PageHostStage& s, const Case& c, const std::string& host, std::chrono::seconds limit) {
    Figures f;
    s.stop_host();
    s.use_host(host);
    if (!s.start_host()) {
        f.note = "the page host did not start";
        return f;
    }
    LogTail tail(s.log_path());
    // The page's log lines of every host so far are kept: this open is the next one.
    if (!s.open(s.count_logs("open: ") + 1)) {
        f.note = "the popover did not open";
        return f;
    }
    s.scene().type(c.id);
    const bool filtered = XScene::wait([&] {
        for (const auto& [t, line] : tail.poll())
            if (after_probe(line, "bench-filter") == json(c.id).dump()) return true;
        return false;
    }, 15s);
    if (!filtered) {
        f.note = "the filter did not take the case's name";
        return f;
    }
    s.scene().key(XK_Return);
    const long long pressed = wall_ms();
    std::optional<long long> native_end, page_end;
    bool in_result = false;
    long long alive = pressed;  // the page's last heartbeat
    const std::string done_line = "pipeline: " + c.id + " done";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !page_end) {
        for (const auto& [t, line] : tail.poll()) {
            if (line.find("korvana-probe: bench-") != std::string::npos) alive = t;
            if (line.find(done_line) != std::string::npos && !native_end) native_end = t;
            const std::string v = after_probe(line, "bench-view");
            if (!v.empty()) in_result = v == "result";
            const std::string block = after_probe(line, "bench-block");
            if (!block.empty() && in_result) f.longest_block_ms = std::max(f.longest_block_ms, std::stod(block));
            const std::string end = after_probe(line, "bench-end");
            if (!end.empty() && native_end) page_end = std::stoll(end);
        }
        std::this_thread::sleep_for(2ms);
    }
    f.ran = true;
    // A page held at the limit has not said how long: at least since its last heartbeat.
    const double silent_ms = static_cast<double>(wall_ms() - alive) - 250.0;
    if (!page_end && silent_ms > f.longest_block_ms) {
        f.longest_block_ms = silent_ms;
        f.held = true;
    }
    if (native_end) f.native_s = static_cast<double>(*native_end - pressed) / 1000.0;
    if (page_end && native_end) f.page_after_s = std::max(0.0, static_cast<double>(*page_end - *native_end) / 1000.0);
    if (!native_end) f.note = "the native side did not finish within the limit";
    else if (!page_end) f.note = "the page did not finish within " + std::to_string(limit.count()) + " s of the press";
    return f;
}

std::string fmt_ratio(double r, bool at_least) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%.0fx", at_least ? "> " : "", r);
    return buf;
}

std::string seconds_text(const std::optional<double>& v, std::chrono::seconds limit) {
    char buf[32];
    if (!v) return "> " + std::to_string(limit.count()) + " s";
    std::snprintf(buf, sizeof buf, "%.2f s", *v);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::string before, after = KORVANA_PAGE_HOST;
    std::chrono::seconds limit{180};
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--before" && i + 1 < argc) before = argv[++i];
        else if (a == "--after" && i + 1 < argc) after = argv[++i];
        else if (a == "--limit" && i + 1 < argc) limit = std::chrono::seconds(std::stoi(argv[++i]));
        else if (a == "--only" && i + 1 < argc) {
            std::istringstream in(argv[++i]);
            for (std::string name; std::getline(in, name, ',');) only.push_back(name);
        } else {
            std::fprintf(stderr, "usage: korvana_stream_bench [--before HOST] [--after HOST] [--limit SECONDS] [--only NAME,...]\n");
            return 2;
        }
    }
    std::vector<Case> cases;
    for (const auto& c : all_cases)
        if (only.empty() || std::find(only.begin(), only.end(), c.id) != only.end()) cases.push_back(c);

    PageHostStage s("stream-bench", StageOptions{.host_args = {"--bench-probe"}, .start_host = false});
    if (!s.ready()) {
        std::fprintf(stderr, "stage: %s\n", s.context().c_str());
        return 1;
    }
    const std::string guest = std::string(LOCAL_STEP_GUEST_DIR) + "/emit_bytes.wasm";
    const std::string emitter = sha256_of(guest);
    if (korvana::testing::run_capture("curl -s -o /dev/null -w '%{http_code}' -X POST --data-binary @'" + guest + "' '" +
                                      s.url() + "/_test/artifact/" + emitter + "'") != "200") {
        std::fprintf(stderr, "the dev service took no guest\n");
        return 1;
    }
    json actions = json::array();
    for (const auto& c : cases) {
        actions.push_back(action_of(c, emitter));
        if (c.kind == "emits") continue;
        if (!post_file(s.url() + "/_test/script/" + c.id, json{{"tokens", pieces_of(text_of(c))}}.dump(), s.dir())) {
            std::fprintf(stderr, "the dev service took no script for %s\n", c.id.c_str());
            return 1;
        }
    }
    if (!s.control("/_test/actions-script", json{{"actions", actions}}.dump())) {
        std::fprintf(stderr, "the dev service took no action list\n");
        return 1;
    }

    std::printf("Large results in the popover (page host %s%s%s), limit %lld s per run\n", after.c_str(),
                before.empty() ? "" : ", before: ", before.c_str(), static_cast<long long>(limit.count()));
    std::printf("%-32s %-7s %12s %20s %16s\n", "case", "build", "native run", "native end→page end", "longest block");
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, Figures>> rows;
        if (!before.empty()) rows.emplace_back("before", run_case(s, c, before, limit));
        rows.emplace_back("after", run_case(s, c, after, limit));
        for (const auto& [build, f] : rows) {
            std::printf("%-32s %-7s %12s %20s %s%10.0f ms%s%s\n", c.what.c_str(), build.c_str(),
                        seconds_text(f.native_s, limit).c_str(), seconds_text(f.page_after_s, limit).c_str(),
                        f.held ? ">" : " ", f.longest_block_ms, f.note.empty() ? "" : "   ", f.note.c_str());
        }
        if (rows.size() == 2 && rows[1].second.page_after_s) {
            const Figures& b = rows[0].second;
            const Figures& a = rows[1].second;
            // Against at least 1 ms: a page that ends with the native side has no time to divide by.
            const double a_end = std::max(0.001, *a.page_after_s);
            // A run the limit ended took at least what was left of it after the native end (or all of it).
            const double b_least = static_cast<double>(limit.count()) - b.native_s.value_or(0.0);
            const std::string end_ratio = b.page_after_s ? fmt_ratio(*b.page_after_s / a_end, false)
                                                         : fmt_ratio(b_least / a_end, true);
            const std::string block_ratio = fmt_ratio(b.longest_block_ms / std::max(1.0, a.longest_block_ms), b.held);
            std::printf("%-32s %-7s %12s %20s %14s\n", "", "ratio", "", end_ratio.c_str(), block_ratio.c_str());
        }
        std::fflush(stdout);
    }
    s.stop_host();
    return 0;
}
