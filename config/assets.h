#pragma once
// The page table built from web/ at build time.
#include "shell/context.h"

namespace korvana::generated {
shell::AssetTable embedded_assets();
// The integration tests' own pages (tests/pages), never linked into the product.
shell::AssetTable test_assets();
}  // namespace korvana::generated
