#pragma once
// Guest modules for client steps, named by the SHA-256 of their bytes. Three layers: the compiled
// modules of this process (with the process's one sandbox runtime), a file cache in the data
// directory's "artifacts", and the account service. Bytes from disk or the network are used only
// when they hash to the name they were asked for, so neither a damaged file nor a wrong answer can
// put other code in a step's place.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ornavel/src/runtime/runtime.h"
#include "runtime/pipeline_error.h"
#include "runtime/runtime_context.h"

namespace korvana {

// Where a module comes from when this process has not compiled it yet.
// A download that grows past this ends with too_large_artifact_message, and nothing of it is kept.
inline constexpr std::size_t max_artifact_bytes = std::size_t{64} << 20;
inline constexpr std::string_view too_large_artifact_message =
    "the service sent a module larger than 64 MiB; nothing of it was kept or run";

struct ArtifactSource {
    std::filesystem::path data_dir;  // the file cache is its "artifacts" directory
    std::string backend_url;         // no trailing slash
    std::string api_key;
    std::function<std::optional<std::string>()> read_session_token;  // none when signed out
    std::chrono::milliseconds download_timeout{30'000};
};

// The runtime and the compiled modules. The process has one (wasm_cache()); tests make their own.
class WasmCache {
public:
    using RuntimeBuilder = std::function<std::expected<std::shared_ptr<ornavel::Runtime>, ornavel::OrnavelError>()>;

    WasmCache();  // builds its runtime with build_default_runtime on first use
    explicit WasmCache(RuntimeBuilder build_runtime);
    WasmCache(const WasmCache&) = delete;
    WasmCache& operator=(const WasmCache&) = delete;

    // The compiled module named by `hash` (hexadecimal text as the step gave it). Blocks for file
    // access and the download; compiles under the cache's lock, so two calls never compile at once.
    std::expected<std::shared_ptr<const ornavel::Artifact>, PipelineError> sealed(const ArtifactSource& source,
                                                                                std::string_view hash);

    // The runtime once a first call has created it; empty before. Casts bind their grant to it.
    std::shared_ptr<ornavel::Runtime> runtime() const;

private:
    RuntimeBuilder m_build_runtime;
    mutable std::mutex m_wasm_cache_lock;  // runtime creation, the map, and every compile
    std::shared_ptr<ornavel::Runtime> m_runtime;  // never replaced once set
    std::unordered_map<std::string, std::shared_ptr<const ornavel::Artifact>> m_modules;  // never shrinks
};

// The process's cache: one runtime and one module map for the life of the process.
WasmCache& wasm_cache();

// The file a module is cached in: "{hash}.wasm" in "artifacts" of the data directory. Only for a
// name made of hexadecimal digits, which cannot leave that directory.
std::optional<std::filesystem::path> artifact_file(const std::filesystem::path& data_dir, std::string_view hash);

// Non-empty and hexadecimal digits only (either case); the length is not examined.
bool is_hex_name(std::string_view hash);

// The context's source: its data directory, account-service address, client key and token reader.
ArtifactSource artifact_source(const RuntimeContext& ctx);

// The module of a client step, through the process's cache from the context's source.
std::expected<std::shared_ptr<const ornavel::Artifact>, PipelineError> sealed_for(const RuntimeContext& ctx,
                                                                                std::string_view hash);

}  // namespace korvana
