#pragma once
// Test hooks of the HTTP client. Nothing in the application calls these.
namespace korvana::net::testing_hooks {

// While set, a pinned request skips handing libcurl its resolve list, so libcurl looks the name up
// (or takes the address literal) itself and only the socket guard stands between it and an unpinned
// address. Lets a test show that the guard alone holds.
void set_skip_pinned_resolve(bool skip);

}  // namespace korvana::net::testing_hooks
