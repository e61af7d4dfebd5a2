#include "core/command_context.h"

#include "core/base/client_secrets.h"
#include "core/token/session_token.h"

namespace korvana {

RuntimeContext runtime_context(const std::shared_ptr<AppCtx>& app) {
    RuntimeContext r;
    r.backend_url = app->backend_url;
    r.api_key = app->api_key;
    r.device_id = app->device_id;
    r.data_dir = app->data_dir;
    r.allow_loopback_fetch = app->allow_loopback_fetch;
    r.run_generation = app->run_generation;
    r.log_ring = app->log_ring;
    r.read_session_token = [] { return read_session_token(); };
    r.read_prefer_local = [app] {
        std::lock_guard lock{app->settings_mutex};
        return app->settings.prefer_local;
    };
    if (app->credentials) {
        const ClientSecrets store{*app};
        r.secrets.has_client_secret = [store](std::string_view host, std::string_view name) {
            return store.has_client_secret(host, name);
        };
        r.secrets.client_secrets_for_host = [store](std::string_view host) {
            return store.client_secrets_for_host(host);
        };
    }
    return r;
}

}  // namespace korvana
