#pragma once
// The integration tests' own pages (tests/pages), embedded at build time and never linked into the
// product (korvana_test_assets).
#include "shell/context.h"

namespace korvana::generated {
shell::AssetTable test_assets();
}  // namespace korvana::generated
