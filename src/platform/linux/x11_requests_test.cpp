#include "platform/linux/x11_requests.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvana::platform::x11 {
namespace {

// The majors an X.Org server hands out vary with its modules: these are made up.
const std::vector<ExtensionOpcode> server = {{"SHAPE", 129}, {"XFIXES", 138}, {"XInputExtension", 131},
                                             {"XTEST", 132}, {"RANDR", 140}, {"MIT-SCREEN-SAVER", 144}};

TEST(x11_requests, names_core_requests_and_our_extensions_and_nothing_else) {
    struct Case {
        int major, minor;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {20, 0, "GetProperty"},
        {1, 0, "CreateWindow"},
        {127, 0, "NoOperation"},
        {24, 7, "ConvertSelection"},  // a core request's minor byte means nothing
        {120, 0, "core request 120"},
        {129, 1, "SHAPE Rectangles"},
        {138, 2, "XFIXES SelectSelectionInput"},
        {131, 46, "XInputExtension XISelectEvents"},
        {132, 2, "XTEST FakeInput"},
        {140, 42, "RANDR GetMonitors"},
        {144, 1, "MIT-SCREEN-SAVER QueryInfo"},
        {138, 99, "XFIXES request 99"},
        {150, 3, std::nullopt},  // another extension's (GLX on that server): not ours
        {255, 0, std::nullopt},
        {0, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.major << "." << c.minor);
        EXPECT_EQ(request_name(c.major, c.minor, server), c.name);
    }
    // Without the server's opcodes no extension request is ours to name.
    EXPECT_EQ(request_name(138, 2, {}), std::nullopt);
    EXPECT_EQ(request_name(20, 0, {}), "GetProperty");
}

}  // namespace
}  // namespace korvana::platform::x11
