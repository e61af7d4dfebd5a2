#pragma once
// The page table built from web/ at build time.
#include "shell/context.h"

namespace korvana::generated {
shell::AssetTable embedded_assets();
}  // namespace korvana::generated
