#include "runtime/artifact_cache.h"

#include <cstdint>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "net/http.h"
#include "ornavel/src/runtime/sha256_hex.h"
#include "platform/files.h"

namespace korvana {
namespace {

using namespace pipeline_errors;

std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The module's bytes from the account service, checked against their name before anything keeps
// them.
std::expected<std::string, PipelineError> download(const ArtifactSource& source, std::string_view hash) {
    net::Request request;
    request.method = "GET";
    request.url = fmt::format("{}/v1/artifacts/{}", source.backend_url, hash);
    request.timeout = source.download_timeout;
    request.headers.push_back({"x-api-key", source.api_key});
    if (source.read_session_token) {
        if (auto token = source.read_session_token(); token && !token->empty()) {
            request.headers.push_back({"authorization", "Bearer " + *token});
        }
    }

    std::optional<long> refused_status;
    std::string body;
    net::ResponseHandler handler;
    handler.on_status = [&](long status) {
        if (status < 200 || status > 299) {
            refused_status = status;
            return net::Flow::stop;  // the body of a refusal is not read
        }
        return net::Flow::go_on;
    };
    bool too_large = false;
    handler.on_body = [&](std::string_view chunk) {
        // The account service decides how much arrives; no module is allowed to be this large.
        if (chunk.size() > max_artifact_bytes - body.size()) {
            too_large = true;
            return net::Flow::stop;
        }
        body.append(chunk);
        return net::Flow::go_on;
    };
    auto outcome = net::perform(request, handler);
    if (refused_status)
        return std::unexpected(Other{fmt::format("artifact fetch failed ({})", *refused_status), *refused_status});
    // The service answered, so this is no lost connection; and the same module would be too large again.
    if (too_large) return std::unexpected(Other{std::string{too_large_artifact_message}});
    if (!outcome) return std::unexpected(Offline{outcome.error().message});
    if (ornavel::sha256_hex(body) != hash) {
        return std::unexpected(Other{"artifact does not match its content address"});
    }
    return body;
}

// The cached file's bytes when they still hash to its name. A file that does not is removed, so the
// download that follows replaces it and nothing reads it again.
std::optional<std::string> read_cached(const std::filesystem::path& file, std::string_view hash) {
    auto bytes = platform::read_file(file);
    if (!bytes) return std::nullopt;
    if (ornavel::sha256_hex(*bytes) == hash) return std::move(*bytes);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    return std::nullopt;
}

void store_cached(const std::filesystem::path& file, const std::string& bytes) {
    // The cache only saves a download; a directory or file that cannot be written costs nothing else.
    (void)platform::create_private_directories(file.parent_path());
    (void)platform::write_file_atomic(file, bytes);
}

}  // namespace

bool is_hex_name(std::string_view hash) {
    if (hash.empty()) return false;
    for (char c : hash) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::optional<std::filesystem::path> artifact_file(const std::filesystem::path& data_dir, std::string_view hash) {
    // The name comes from a step, which comes from outside: only hexadecimal digits reach the path,
    // so no name can point at another directory or file.
    if (!is_hex_name(hash)) return std::nullopt;
    return data_dir / "artifacts" / fmt::format("{}.wasm", hash);
}

WasmCache::WasmCache() : WasmCache(RuntimeBuilder{[] { return ornavel::build_default_runtime(); }}) {}

WasmCache::WasmCache(RuntimeBuilder build_runtime) : m_build_runtime{std::move(build_runtime)} {}

std::shared_ptr<ornavel::Runtime> WasmCache::runtime() const {
    std::lock_guard lock{m_wasm_cache_lock};
    return m_runtime;
}

std::expected<std::shared_ptr<const ornavel::Artifact>, PipelineError> WasmCache::sealed(
    const ArtifactSource& source, std::string_view hash) {
    const std::string key{hash};
    {
        std::lock_guard lock{m_wasm_cache_lock};
        if (!m_runtime) {
            auto built = m_build_runtime();
            if (!built) {
                return std::unexpected(Other{fmt::format("wasm runtime unavailable: {}", built.error().text())});
            }
            m_runtime = std::move(*built);
            m_modules.clear();
        } else if (auto it = m_modules.find(key); it != m_modules.end()) {
            return it->second;
        }
    }

    auto file = artifact_file(source.data_dir, hash);
    if (!file) return std::unexpected(Other{"step has no artifact hash"});

    std::string bytes;
    if (auto cached = read_cached(*file, hash)) {
        bytes = std::move(*cached);
    } else {
        auto downloaded = download(source, hash);
        if (!downloaded) return std::unexpected(std::move(downloaded).error());
        bytes = std::move(*downloaded);
        store_cached(*file, bytes);
    }

    std::lock_guard lock{m_wasm_cache_lock};
    auto loaded = ornavel::load_artifact(*m_runtime, as_bytes(bytes));
    if (!loaded) return std::unexpected(Other{fmt::format("artifact rejected: {}", loaded.error().text())});
    auto artifact = std::make_shared<const ornavel::Artifact>(std::move(*loaded));
    m_modules.insert_or_assign(key, artifact);
    return artifact;
}

WasmCache& wasm_cache() {
    // Never destroyed: the runtime lives to the end of the process and is never shut down.
    static auto* cache = new WasmCache();
    return *cache;
}

ArtifactSource artifact_source(const RuntimeContext& ctx) {
    ArtifactSource source;
    source.data_dir = ctx.data_dir;
    source.backend_url = ctx.backend_url;
    source.api_key = ctx.api_key;
    source.read_session_token = ctx.read_session_token;
    return source;
}

std::expected<std::shared_ptr<const ornavel::Artifact>, PipelineError> sealed_for(const RuntimeContext& ctx,
                                                                                std::string_view hash) {
    return wasm_cache().sealed(artifact_source(ctx), hash);
}

}  // namespace korvana
