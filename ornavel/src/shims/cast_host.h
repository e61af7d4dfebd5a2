#pragma once
// What the embedding application implements: the effects a guest may ask for, and one open model reply.
// The runtime holds a host shared and calls it only on the thread running the cast; a host must cope with
// casts on several threads at once. An exception escaping a host call ends the cast with HostPanicked.
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ornavel/src/runtime/grant.h"
#include "ornavel/src/shims/envelope.h"

namespace ornavel {

// One open model reply, owned by the cast that opened it and used on that thread only.
class LlmStream {
public:
    struct End {};
    using Next = std::variant<LlmChunk, std::string /* error text */, End>;

    virtual ~LlmStream() = default;
    virtual Next next() = 0;
    // Asked once, right after the stream is opened.
    virtual std::optional<std::string> served_by() = 0;
};

class CastHost {
public:
    template <typename T> using Answer = std::expected<T, std::string>;  // error: the host's text

    virtual ~CastHost() = default;
    // `request` has the grant's secrets spliced in; `pinned` may be empty.
    virtual Answer<FetchResponse> fetch(const FetchRequest& request, std::span<const IpAddress> pinned) = 0;
    virtual Answer<Delegation> delegate(const DelegateRequest& request) = 0;
    virtual Answer<InvokeResponse> invoke(const InvokeRequest& request) = 0;
    virtual Answer<std::unique_ptr<LlmStream>> llm(const LlmRequest& request) = 0;
    virtual void emit(std::span<const std::uint8_t> bytes) = 0;
    virtual void log(const LogRecord& record) = 0;
    virtual Answer<Seed> seed() = 0;
};

}  // namespace ornavel
