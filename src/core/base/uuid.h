#pragma once
#include <string>

namespace korvana {

// A random UUID version 4, hyphenated lower case (36 characters), from the kernel's random source.
std::string new_uuid_v4();

}  // namespace korvana
