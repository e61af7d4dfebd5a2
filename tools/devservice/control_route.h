#pragma once
// The dev service's /_test control POST routes, registered one way for every route group.
#include <functional>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace korvana::devservice {

using ControlHandler = std::function<void(const httplib::Request&, std::string body, httplib::Response&)>;

// A POST without Content-Length (curl -X POST) would have the server read a body until the client
// hangs up, which it does not do while it waits for the answer: only an announced body is read.
inline void post_control(httplib::Server& server, const std::string& pattern, ControlHandler handler) {
    server.Post(pattern, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res,
                                                        const httplib::ContentReader& reader) {
        std::string body;
        if (req.has_header("Content-Length") || req.get_header_value("Transfer-Encoding") == "chunked") {
            reader([&](const char* data, std::size_t n) {
                body.append(data, n);
                return true;
            });
        }
        handler(req, std::move(body), res);
    });
}

// A control route whose body is a script: `store` gets it parsed (discarded when it is not JSON) and
// answers why it refuses it (400 with that message), none when kept (200 with an empty object).
inline void post_control_script(httplib::Server& server, const std::string& pattern,
                                std::function<std::optional<std::string>(const httplib::Request&, nlohmann::json)> store) {
    post_control(server, pattern, [store = std::move(store)](const httplib::Request& req, std::string body,
                                                              httplib::Response& res) {
        const auto refused = store(req, nlohmann::json::parse(body, nullptr, false));
        res.status = refused ? 400 : 200;
        const nlohmann::json answer = refused ? nlohmann::json{{"message", *refused}} : nlohmann::json::object();
        res.set_content(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
    });
}

}  // namespace korvana::devservice
