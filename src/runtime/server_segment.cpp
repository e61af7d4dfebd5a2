/*
 * Runs one segment of a pipeline on the account service: it builds the HTTP request, posts it, and
 * turns the streamed answer into a result or a PipelineError. Body chunks pass from net::perform
 * to a callback that either gathers an error body or feeds the line splitter; the lines go on to
 * the event reader, whose gathered state finish_segment_stream judges. The callbacks share locals
 * by reference, so they may run only while run_server_segment is active. Outcomes are judged in a
 * fixed order: superseded, a failure noted by a callback, a broken transport, an error status,
 * then the end of the stream.
 */
#include <fmt/format.h>

#include "net/http.h"
#include "runtime/pipeline.h"

namespace korvana {
namespace {

using nlohmann::json;
using namespace pipeline_errors;

// Error bodies are read whole; a peer must not make us hold more than this.
constexpr std::size_t max_error_body_bytes = std::size_t{8} << 20;

// The comma depends on what has been written so far, not on the position: "a", "b" gives "a,b",
// and an empty first name adds no comma.
std::string join(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

}  // namespace

SegmentRequest build_segment_request(const SegmentCall& call) {
    SegmentRequest request;
    request.url = fmt::format("{}/v1/runs/segment", call.env.backend_url);
    request.headers.emplace_back("x-api-key", call.env.api_key);
    request.headers.emplace_back("x-device-id", call.env.device_id);
    request.headers.emplace_back("x-korvana-local", call.snapshot.prefer_local ? "1" : "0");
    request.headers.emplace_back("content-type", "application/json");
    if (!call.snapshot.agents.empty()) {
        request.headers.emplace_back("x-korvana-agents", join(call.snapshot.agents));
    }
    // A missing token and an empty one are treated alike, so a bare "Bearer " is not sent.
    if (call.snapshot.session_token && !call.snapshot.session_token->empty()) {
        request.headers.emplace_back("authorization", "Bearer " + *call.snapshot.session_token);
    }
    json body = json::object();
    body["action_id"] = call.action_id;
    body["def_hash"] = call.def_hash.value_or("");
    body["segment"] = call.segment_index;
    body["inputs"] = call.inputs;
    // A null, an array or an empty object leaves the key out, while the four keys above are
    // present in every request.
    if (call.config.is_object() && !call.config.empty()) body["config"] = call.config;
    // With the replace handler, invalid UTF-8 in the inputs becomes U+FFFD; the default strict
    // handler would throw here instead.
    request.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
    return request;
}

std::expected<SegmentResult, PipelineError> run_server_segment(const SegmentCall& call, long* answered_status) {
    const SegmentRequest built = build_segment_request(call);
    net::Request request;
    request.method = "POST";
    request.url = built.url;
    for (const auto& [name, value] : built.headers) request.headers.push_back({name, value});
    request.body = built.body;
    request.timeout = call.env.segment_timeout;
    // The run is current while this shared counter equals the number the call carries. The
    // reference must stay valid until net::perform returns, as both the cancel check and on_line
    // read through it.
    const auto& generation = *call.env.run_generation;
    const std::uint64_t g = call.generation;
    // A superseded run lets go of its connection at once rather than at the next line.
    request.cancelled = [&generation, g] { return generation.load() != g; };

    long status = 0;
    std::string error_body;
    std::optional<PipelineError> failure;
    bool superseded = false;
    net::LineSplitter splitter;
    net::SegmentEventReader reader;
    std::optional<std::string> piece;
    std::size_t text_bytes = 0;

    // Returning false stops the reading. The reason is left in superseded or failure; a plain stop
    // from the reader sets neither, and the reader's state then decides the result.
    auto on_line = [&](std::string_view line) {
        if (generation.load() != g) {
            superseded = true;
            return false;
        }
        switch (reader.on_line(line, &piece)) {
            case net::SegmentEventReader::Read::invalid:
                failure = Unreadable{"stream line is not valid UTF-8"};
                return false;
            case net::SegmentEventReader::Read::stopped: return false;
            case net::SegmentEventReader::Read::more: break;
        }
        if (piece) {
            // Each line is capped; so is what they add up to, or an endless stream of pieces would be held.
            text_bytes += piece->size();
            // Checked before the piece is emitted, so the piece that crosses the limit does not
            // reach the page. A total exactly at the limit still passes.
            if (text_bytes > max_segment_text_bytes) {
                failure = Unreadable{fmt::format("segment text is longer than {} bytes", max_segment_text_bytes)};
                return false;
            }
            // Text of earlier segments is counted and gathered but not shown;
            // finish_segment_stream relies on this when it treats an error after text differently
            // for the last segment.
            if (call.last && call.emit_token) call.emit_token(*piece);
        }
        return true;
    };

    net::ResponseHandler handler;
    handler.on_status = [&](long code) {
        status = code;
        return net::Flow::go_on;
    };
    handler.on_body = [&](std::string_view chunk) {
        // This needs on_status to have run before the first chunk: a status still at 0 would send
        // stream text into the error body.
        if (status < 200 || status > 299) {
            if (error_body.size() + chunk.size() > max_error_body_bytes) {
                failure = Unreadable{fmt::format("error body of status {} is longer than {} bytes",
                                              status, max_error_body_bytes)};
                return net::Flow::stop;
            }
            error_body.append(chunk);
            return net::Flow::go_on;
        }
        if (splitter.feed(chunk, on_line)) return net::Flow::go_on;
        // feed also returns false when on_line stopped it, and on_line has then noted its own
        // reason, so only an overlong line is recorded here.
        if (splitter.overflowed()) {
            failure = Unreadable{
                fmt::format("stream line is longer than {} bytes", net::max_stream_line_bytes)};
        }
        return net::Flow::stop;
    };

    // An error answer whose body is cut short still has its status: it is judged by that, as a body
    // that cannot be read.
    handler.on_status_of_broken_answer = [&](long code) { status = code; };

    const auto outcome = net::perform(request, handler);
    // Written ahead of the returns below, so the caller learns the status on failures too; 0 means
    // none arrived.
    if (answered_status) *answered_status = status;
    // Comes before failure, so an error found in a run that was replaced meanwhile is not reported
    // as that run's own.
    if (superseded || (outcome && *outcome == net::Outcome::cancelled)) {
        return std::unexpected(Other{"superseded"});
    }
    if (failure) return std::unexpected(std::move(*failure));
    const bool answered = status != 0;
    // Offline is kept for the case where no status came at all. With a status, a broken transfer
    // is judged by the branches below.
    if (!outcome && !answered) return std::unexpected(Offline{outcome.error().message});
    if (!outcome && status >= 200 && status <= 299) {
        // The service answered and then stalled or let go: the network was reached, and what came
        // stays the page's. Text that is no stream at all is told as such.
        if (reader.state().unreadable || !net::SegmentEventReader::known_line(splitter.pending())) {
            return std::unexpected(Unreadable{outcome.error().message});
        }
        return std::unexpected(Incomplete{std::nullopt});
    }

    if (status < 200 || status > 299) {
        // A body that could not be read whole counts as null, even when its first bytes parse.
        json body = outcome ? json::parse(error_body, nullptr, /*allow_exceptions=*/false) : json(nullptr);
        // With exceptions off, text that is no JSON parses to a discarded value; null stands in
        // for it, and the status still goes to parse_api_error.
        if (body.is_discarded()) body = nullptr;
        // The default fills in only an absent key: {"code":"x"} keeps "x", and a body that is not
        // an object is left as it is.
        if (status == 402 && body.is_object() && !body.contains("code")) body["code"] = "out_of_glint";
        return std::unexpected(parse_api_error(body, status));
    }

    // outcome holds a value here, since each failed transfer has returned above. Finishing the
    // splitter can call on_line again, which is why superseded and failure are checked a second
    // time.
    if (*outcome == net::Outcome::completed) {
        reader.at_tail();
        splitter.finish(on_line);
        if (superseded) return std::unexpected(Other{"superseded"});
        if (failure) return std::unexpected(std::move(*failure));
    }

    return finish_segment_stream(reader.take_state(), call.last);
}

// An error event outranks done. With text "ab" and error data {"code":"x"}, the last segment gives
// Incomplete with "x", because "ab" may already be on the page; an earlier segment gives the
// parsed error itself.
std::expected<SegmentResult, PipelineError> finish_segment_stream(net::SegmentStreamState state,
                                                                  bool last) {
    if (state.error_data) {
        PipelineError error = parse_api_error(*state.error_data, std::nullopt);
        if (last && !state.text.empty()) {
            std::optional<std::string> code;
            if (state.error_data->is_object()) {
                const auto it = state.error_data->find("code");
                if (it != state.error_data->end() && it->is_string()) code = it->get<std::string>();
            }
            return std::unexpected(Incomplete{std::move(code)});
        }
        return std::unexpected(std::move(error));
    }
    // A stream with done and a named error but no error data fails this test and, as done is set,
    // also the next one, so it ends as Incomplete.
    if (state.done && !state.error_named) {
        return SegmentResult{std::move(state.text), std::move(state.audio), std::move(state.receipt)};
    }
    if (!state.done && state.unreadable) {
        return std::unexpected(Unreadable{"the stream ended without done after text that is no event"});
    }
    return std::unexpected(Incomplete{std::nullopt});
}
}  // namespace korvana
