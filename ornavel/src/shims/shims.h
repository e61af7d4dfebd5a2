#pragma once
// The bodies of the nine host functions of module "ornavel". Each answers, or fails with the trap that
// ends the cast (the cast's error, when there is one, sits in `pending_error`).
#include <cstdint>

#include "ornavel/src/shims/guest_abi.h"

namespace ornavel {

ShimResult<std::int64_t> shim_fetch(CastState& state, std::int32_t ptr, std::int32_t len);
ShimResult<std::int64_t> shim_delegate(CastState& state, std::int32_t ptr, std::int32_t len);
ShimResult<std::int32_t> shim_llm_open(CastState& state, std::int32_t ptr, std::int32_t len);
ShimResult<std::int64_t> shim_llm_next(CastState& state, std::int32_t id);
ShimResult<std::int64_t> shim_price(CastState& state, std::int32_t ptr, std::int32_t len);
ShimResult<std::int64_t> shim_invoke(CastState& state, std::int32_t ptr, std::int32_t len);
ShimResult<void> shim_emit(CastState& state, std::int32_t ptr, std::int32_t len);
ShimResult<std::int64_t> shim_log(CastState& state, std::int32_t ptr, std::int32_t len);
ShimResult<std::int64_t> shim_seed(CastState& state);

}  // namespace ornavel
