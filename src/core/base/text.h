#pragma once
// Text helpers shared by the core. UTF-8 validity and white space have one definition, the HTTP
// layer's, so settings, secrets and the pipeline agree on them.
#include <string>
#include <string_view>

#include "net/utf8.h"

namespace korvana {

using net::is_valid_utf8;
using net::trim_unicode_whitespace;
using net::ascii_lower;

}  // namespace korvana
