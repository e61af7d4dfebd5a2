#pragma once
// Shared by the runtime's tests of whole runs: a run's events as the page reads them.
#include <nlohmann/json.hpp>

namespace korvana::testing_support {

// A fail event without the keys every event carries ("ev", "runId"): the failure's own keys; null
// for an event that is no failure.
inline nlohmann::json failure_of(nlohmann::json event) {
    if (!event.is_object() || event.value("ev", "") != "fail") return nullptr;
    event.erase("ev");
    event.erase("runId");
    return event;
}

}  // namespace korvana::testing_support
