#pragma once
// Names of X requests, for the log lines of X errors. Free of Xlib: the opcodes are plain numbers.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvana::platform::x11 {

// The extensions whose requests Korvana sends itself, by their protocol names.
std::span<const std::string_view> own_extensions();

// Where the X server put one of those extensions (its major opcode there).
struct ExtensionOpcode {
    std::string_view name;
    int major = 0;
};

// "GetProperty" for a core request, "XFIXES SelectSelectionInput" for one of `extensions` ("XFIXES
// request 99" for a minor opcode it does not know); none for a major opcode that is neither, such
// as another extension's a toolkit or a GL driver uses.
std::optional<std::string> request_name(int major, int minor, std::span<const ExtensionOpcode> extensions);

}  // namespace korvana::platform::x11
