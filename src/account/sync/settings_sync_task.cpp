// The background task as start-up, set_settings and a sign-in start it.
#include "account/sync/settings_sync.h"

namespace korvana {

void sync_settings_with_account(const SyncContext& sync) {
    // The token read may block on the credential store and the calls on the network: none of it on a
    // task worker.
    sync.tasks->spawn_blocking([app = sync.app] { run_settings_sync(*app); });
}

}  // namespace korvana
