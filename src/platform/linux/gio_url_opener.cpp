#include <string>

#include <gio/gio.h>

#include "platform/url_opener.h"

namespace korvana::platform {

namespace {

class GioUrlOpener final : public UrlOpener {
public:
    Result<void> open(std::string_view url) override {
        const std::string u{url};
        GError* err = nullptr;
        // GIO picks the handler from the user's mimeapps.list and spawns it with the address as one
        // argument, so nothing in the address can reach a shell.
        if (g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) return {};
        std::string message = err && err->message ? err->message : "no application could open the link";
        if (err) g_error_free(err);
        return make_error(ErrorCode::unavailable, std::move(message));
    }
};

}  // namespace

UrlOpener& gio_url_opener() {
    static GioUrlOpener opener;
    return opener;
}

}  // namespace korvana::platform
