#include "runtime/receipts_store.h"

#include "lib/app_ctx.h"
#include "platform/files.h"
#include "platform/known_folders.h"

namespace korvana {

std::mutex& receipts_lock() {
    static std::mutex lock;
    return lock;
}

std::filesystem::path receipts_path(shell::Shell& app) {
    // The directory start-up settled on, so receipts sit beside settings.json even on the fallback.
    if (auto ctx = app.try_state<AppCtx>(); ctx && !ctx->data_dir.empty()) return ctx->data_dir / "receipts.json";
    auto dir = app.app_data_dir();
    if (dir) return *dir / "receipts.json";
    return platform::xdg_known_folders().private_fallback_dir() / "receipts.json";
}

nlohmann::json new_receipts_document() {
    return nlohmann::json{{"history", nlohmann::json::array()}, {"pending", nlohmann::json::array()}};
}

nlohmann::json load_receipts_from(const std::filesystem::path& path) {
    auto text = platform::read_file(path);
    if (!text) return new_receipts_document();
    auto doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return new_receipts_document();
    return doc;
}

nlohmann::json load_receipts(shell::Shell& app) { return load_receipts_from(receipts_path(app)); }

}  // namespace korvana
