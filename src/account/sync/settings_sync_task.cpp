// The background task as start-up, set_settings and a sign-in start it.
#include "account/sync/settings_sync.h"

namespace korvana {

void sync_settings_with_account(shell::Shell& app) {
    auto ctx = app.try_state<AppCtx>();
    if (!ctx) return;  // started before start-up registered it: nothing to sync with
    // The token read may block on the credential store and the calls on the network: none of it on a
    // task worker.
    app.tasks().spawn_blocking([ctx] { run_settings_sync(*ctx); });
}

}  // namespace korvana
