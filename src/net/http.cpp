#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace korvana::net {
namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
    CURL* easy = nullptr;
    const ResponseHandler* handler = nullptr;
    bool status_sent = false;
    bool stopped = false;

    // Returns false when the handler asked to stop.
    bool send_status() {
        if (status_sent) return true;
        status_sent = true;
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (handler->on_status && handler->on_status(code) == Flow::stop) {
            stopped = true;
            return false;
        }
        return true;
    }
};

// No exception may cross into libcurl: handlers are ours and noexcept in practice, but catch anyway.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    try {
        if (!t->send_status()) return 0;
        if (t->handler->on_body &&
            t->handler->on_body(std::string_view(data, n)) == Flow::stop) {
            t->stopped = true;
            return 0;
        }
    } catch (...) {
        t->stopped = true;
        return 0;
    }
    return n;
}

std::string error_text(CURLcode code, const char* buffer) {
    if (buffer != nullptr && buffer[0] != '\0') {
        std::string text(buffer);
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text;
    }
    return curl_easy_strerror(code);
}

}  // namespace

Result<Outcome> perform(const Request& request, const ResponseHandler& handler) {
    global_init_once();
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return make_error(ErrorCode::unavailable, "could not create an HTTP client");

    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer transfer{easy.get(), &handler};
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return false;
        headers.release();
        headers.reset(next);
        return true;
    };
    for (const auto& header : request.headers) {
        // An empty value would make libcurl drop the header; "name;" sends it empty.
        const std::string line = header.value.empty() ? header.name + ";"
                                                      : header.name + ": " + header.value;
        if (!append(line)) return make_error(ErrorCode::unavailable, "out of memory for headers");
    }
    // A request body must go out at once, not after a 100-continue round trip.
    if (!append("Expect:")) return make_error(ErrorCode::unavailable, "out of memory for headers");

    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    }
    if (request.method == "GET" && !request.body) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
        return make_error(ErrorCode::unavailable, "could not start the HTTP transfer");
    }
    // A cancellable call wakes often so a superseded caller is released within milliseconds.
    const int wait_ms = request.cancelled ? 5 : 1000;
    bool cancelled = false;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi.get(), &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), h);
            return make_error(ErrorCode::unavailable, curl_multi_strerror(mc));
        }
        int queued = 0;
        bool finished = false;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                finished = true;
            }
        }
        if (finished || running == 0) break;
        if (request.cancelled && request.cancelled()) {
            cancelled = true;
            break;
        }
        if (curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr) != CURLM_OK) break;
    }
    curl_multi_remove_handle(multi.get(), h);

    if (cancelled) return Outcome::cancelled;
    if (transfer.stopped) return Outcome::stopped;
    if (result != CURLE_OK) return make_error(ErrorCode::unavailable, error_text(result, errbuf));
    if (!transfer.send_status()) return Outcome::stopped;
    return Outcome::completed;
}

Result<Response> fetch(const Request& request, std::size_t max_body) {
    Response response;
    bool too_long = false;
    ResponseHandler handler;
    handler.on_status = [&](long status) {
        response.status = status;
        return Flow::go_on;
    };
    handler.on_body = [&](std::string_view chunk) {
        if (response.body.size() + chunk.size() > max_body) {
            too_long = true;
            return Flow::stop;
        }
        response.body.append(chunk);
        return Flow::go_on;
    };
    const Outcome outcome = TRY(perform(request, handler));
    if (too_long) {
        return make_error(ErrorCode::unavailable,
                          fmt::format("response body exceeds {} bytes", max_body));
    }
    if (outcome == Outcome::cancelled) return make_error(ErrorCode::unavailable, "cancelled");
    return response;
}

}  // namespace korvana::net
