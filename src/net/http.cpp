#include "net/http.h"
#include "net/http_testing.h"
#include "net/utf8.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvana::net {
namespace {

std::atomic<bool> skip_pinned_resolve{false};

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
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

// One pinned address in the form the socket layer compares.
struct PinnedAddress {
    int family = AF_INET;
    unsigned char bytes[16] = {};
};

// The addresses a pinned request may open a connection to. libcurl is told to resolve the host to
// them; this check is the second lock, so a host that libcurl reads differently from us (an IDN
// conversion, an address literal) still cannot reach anything else.
struct SocketGuard {
    std::vector<PinnedAddress> allowed;

    bool admits(const curl_sockaddr& address) const {
        for (const auto& a : allowed) {
            if (a.family != address.family) continue;
            if (a.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
                if (std::memcmp(&in->sin_addr, a.bytes, 4) == 0) return true;
            } else if (a.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
                if (std::memcmp(&in6->sin6_addr, a.bytes, 16) == 0) return true;
            }
        }
        return false;
    }
};

curl_socket_t open_guarded_socket(void* user, curlsocktype purpose, curl_sockaddr* address) noexcept {
    const auto* guard = static_cast<const SocketGuard*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || address == nullptr || !guard->admits(*address)) return CURL_SOCKET_BAD;
    // Close-on-exec: a child process started meanwhile (a local agent) must not inherit the connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// "host:port:addr,addr" for CURLOPT_RESOLVE, with the host and port as libcurl itself reads the URL.
Result<std::string> resolve_entry(const Request& request, SocketGuard& guard) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) return make_error(ErrorCode::unavailable, "could not create an HTTP client");
    if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
        return make_error(ErrorCode::unavailable, curl_url_strerror(rc));
    }
    char* host_raw = nullptr;
    char* port_raw = nullptr;
    if (const CURLUcode rc = curl_url_get(url.get(), CURLUPART_HOST, &host_raw, 0); rc != CURLUE_OK) {
        return make_error(ErrorCode::unavailable, curl_url_strerror(rc));
    }
    std::unique_ptr<char, CurlFree> host(host_raw);
    if (const CURLUcode rc = curl_url_get(url.get(), CURLUPART_PORT, &port_raw, CURLU_DEFAULT_PORT);
        rc != CURLUE_OK) {
        return make_error(ErrorCode::unavailable, curl_url_strerror(rc));
    }
    std::unique_ptr<char, CurlFree> port(port_raw);

    std::string addresses;
    for (const auto& text : request.pinned_addresses) {
        PinnedAddress a;
        if (::inet_pton(AF_INET, text.c_str(), a.bytes) == 1) {
            a.family = AF_INET;
            if (!addresses.empty()) addresses += ',';
            addresses += text;
        } else if (::inet_pton(AF_INET6, text.c_str(), a.bytes) == 1) {
            a.family = AF_INET6;
            if (!addresses.empty()) addresses += ',';
            addresses += '[' + text + ']';
        } else {
            return make_error(ErrorCode::invalid_argument, fmt::format("not an IP address: {}", text));
        }
        guard.allowed.push_back(a);
    }
    std::string hostname(host.get());
    // An IPv6 literal comes back in brackets; the resolve list wants it bare.
    if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']') {
        hostname = hostname.substr(1, hostname.size() - 2);
    }
    return fmt::format("{}:{}:{}", hostname, port.get(), addresses);
}

// Token characters of HTTP (RFC 9110): what a method and a header name may consist of.
bool is_tchar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

// A field value may hold visible bytes, blanks, tabs and bytes from 0x80 up; no other control byte.
bool is_field_value(std::string_view value) {
    for (const unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    }
    return true;
}

// The final response's header fields, as libcurl kept them, in the order they arrived.
std::vector<Header> response_headers(CURL* easy) {
    std::vector<Header> out;
    curl_header* prev = nullptr;
    while (curl_header* h = curl_easy_nextheader(easy, CURLH_HEADER, -1, prev)) {
        out.push_back({ascii_lower(h->name), h->value != nullptr ? h->value : ""});
        prev = h;
    }
    return out;
}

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
        if (handler->on_headers) handler->on_headers(response_headers(easy));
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

void testing_hooks::set_skip_pinned_resolve(bool skip) { skip_pinned_resolve.store(skip); }

bool is_http_token(std::string_view text) {
    if (text.empty()) return false;
    for (const unsigned char c : text) {
        if (!is_tchar(c)) return false;
    }
    return true;
}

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
        if (!is_http_token(header.name)) return make_error(ErrorCode::invalid_argument, "invalid HTTP header name");
        if (!is_field_value(header.value)) {
            return make_error(ErrorCode::invalid_argument,
                              fmt::format("invalid HTTP header value for {}", header.name));
        }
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
    if (!request.trusted_authorities_file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, request.trusted_authorities_file.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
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
    } else if (request.method == "HEAD" && !request.body) {
        // A HEAD answer has no body; without this the client would wait for one until its time-out.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "POST" || !request.body) {
        // Left alone, a POST without a body would go out as a GET.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    SocketGuard guard;
    std::unique_ptr<curl_slist, SlistDeleter> resolve;
    if (!request.pinned_addresses.empty()) {
        const std::string entry = TRY(resolve_entry(request, guard));
        resolve.reset(curl_slist_append(nullptr, entry.c_str()));
        if (!resolve) return make_error(ErrorCode::unavailable, "out of memory for the pinned addresses");
        if (!skip_pinned_resolve.load()) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
        // A proxy would look the name up itself and connect wherever it resolves.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_guarded_socket);
        curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &guard);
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
    if (result != CURLE_OK) {
        if (!transfer.status_sent && handler.on_status_of_broken_answer) {
            long code = 0;
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
            // An interim 1xx line is no answer yet; 0 means no status line came at all.
            if (code >= 200) handler.on_status_of_broken_answer(code);
        }
        return make_error(ErrorCode::unavailable, error_text(result, errbuf));
    }
    if (!transfer.send_status()) return Outcome::stopped;
    return Outcome::completed;
}

Result<Response> fetch(const Request& request, std::size_t max_body) {
    Response response;
    bool too_long = false;
    ResponseHandler handler;
    handler.on_headers = [&](std::vector<Header> headers) { response.headers = std::move(headers); };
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
