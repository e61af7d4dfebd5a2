/*
 * Translates the opcodes of an X request into a readable name using constant tables.
 * request_name() looks up majors 1 to 127 in the core table; for higher ones it first finds the
 * extension's name in the caller's list of server-assigned opcodes, then the minor opcode in that
 * extension's table. The list is needed because extension majors differ between servers, while the
 * minor numbers are fixed by each protocol. own_extensions() gives the names a caller has to
 * resolve for that list.
 */
#include "platform/linux/x11_requests.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace korvana::platform::x11 {
namespace {

// One row of a table. The opcode is a major one in the core table and a minor one in the extension
// tables; the name points at a string literal, so views of it stay valid for the whole run.
struct Named {
    int opcode;
    std::string_view name;
};

// The core protocol's requests (major opcodes 1 to 127).
constexpr Named core_requests[] = {
    {1, "CreateWindow"}, {2, "ChangeWindowAttributes"}, {3, "GetWindowAttributes"}, {4, "DestroyWindow"},
    {5, "DestroySubwindows"}, {6, "ChangeSaveSet"}, {7, "ReparentWindow"}, {8, "MapWindow"},
    {9, "MapSubwindows"}, {10, "UnmapWindow"}, {11, "UnmapSubwindows"}, {12, "ConfigureWindow"},
    {13, "CirculateWindow"}, {14, "GetGeometry"}, {15, "QueryTree"}, {16, "InternAtom"}, {17, "GetAtomName"},
    {18, "ChangeProperty"}, {19, "DeleteProperty"}, {20, "GetProperty"}, {21, "ListProperties"},
    {22, "SetSelectionOwner"}, {23, "GetSelectionOwner"}, {24, "ConvertSelection"}, {25, "SendEvent"},
    {26, "GrabPointer"}, {27, "UngrabPointer"}, {28, "GrabButton"}, {29, "UngrabButton"},
    {30, "ChangeActivePointerGrab"}, {31, "GrabKeyboard"}, {32, "UngrabKeyboard"}, {33, "GrabKey"},
    {34, "UngrabKey"}, {35, "AllowEvents"}, {36, "GrabServer"}, {37, "UngrabServer"}, {38, "QueryPointer"},
    {39, "GetMotionEvents"}, {40, "TranslateCoords"}, {41, "WarpPointer"}, {42, "SetInputFocus"},
    {43, "GetInputFocus"}, {44, "QueryKeymap"}, {45, "OpenFont"}, {46, "CloseFont"}, {47, "QueryFont"},
    {48, "QueryTextExtents"}, {49, "ListFonts"}, {50, "ListFontsWithInfo"}, {51, "SetFontPath"},
    {52, "GetFontPath"}, {53, "CreatePixmap"}, {54, "FreePixmap"}, {55, "CreateGC"}, {56, "ChangeGC"},
    {57, "CopyGC"}, {58, "SetDashes"}, {59, "SetClipRectangles"}, {60, "FreeGC"}, {61, "ClearArea"},
    {62, "CopyArea"}, {63, "CopyPlane"}, {64, "PolyPoint"}, {65, "PolyLine"}, {66, "PolySegment"},
    {67, "PolyRectangle"}, {68, "PolyArc"}, {69, "FillPoly"}, {70, "PolyFillRectangle"}, {71, "PolyFillArc"},
    {72, "PutImage"}, {73, "GetImage"}, {74, "PolyText8"}, {75, "PolyText16"}, {76, "ImageText8"},
    {77, "ImageText16"}, {78, "CreateColormap"}, {79, "FreeColormap"}, {80, "CopyColormapAndFree"},
    {81, "InstallColormap"}, {82, "UninstallColormap"}, {83, "ListInstalledColormaps"}, {84, "AllocColor"},
    {85, "AllocNamedColor"}, {86, "AllocColorCells"}, {87, "AllocColorPlanes"}, {88, "FreeColors"},
    {89, "StoreColors"}, {90, "StoreNamedColor"}, {91, "QueryColors"}, {92, "LookupColor"},
    {93, "CreateCursor"}, {94, "CreateGlyphCursor"}, {95, "FreeCursor"}, {96, "RecolorCursor"},
    {97, "QueryBestSize"}, {98, "QueryExtension"}, {99, "ListExtensions"}, {100, "ChangeKeyboardMapping"},
    {101, "GetKeyboardMapping"}, {102, "ChangeKeyboardControl"}, {103, "GetKeyboardControl"}, {104, "Bell"},
    {105, "ChangePointerControl"}, {106, "GetPointerControl"}, {107, "SetScreenSaver"},
    {108, "GetScreenSaver"}, {109, "ChangeHosts"}, {110, "ListHosts"}, {111, "SetAccessControl"},
    {112, "SetCloseDownMode"}, {113, "KillClient"}, {114, "RotateProperties"}, {115, "ForceScreenSaver"},
    {116, "SetPointerMapping"}, {117, "GetPointerMapping"}, {118, "SetModifierMapping"},
    {119, "GetModifierMapping"}, {127, "NoOperation"},
};

// The minor opcodes of the extensions we use.
constexpr Named shape_requests[] = {
    {0, "QueryVersion"}, {1, "Rectangles"}, {2, "Mask"}, {3, "Combine"}, {4, "Offset"}, {5, "QueryExtents"},
    {6, "SelectInput"}, {7, "InputSelected"}, {8, "GetRectangles"},
};
// XFIXES numbers its requests from 0 without gaps up to 34 here; a higher minor is still reported,
// as a bare number.
constexpr Named xfixes_requests[] = {
    {0, "QueryVersion"}, {1, "ChangeSaveSet"}, {2, "SelectSelectionInput"}, {3, "SelectCursorInput"},
    {4, "GetCursorImage"}, {5, "CreateRegion"}, {6, "CreateRegionFromBitmap"}, {7, "CreateRegionFromWindow"},
    {8, "CreateRegionFromGC"}, {9, "CreateRegionFromPicture"}, {10, "DestroyRegion"}, {11, "SetRegion"},
    {12, "CopyRegion"}, {13, "UnionRegion"}, {14, "IntersectRegion"}, {15, "SubtractRegion"},
    {16, "InvertRegion"}, {17, "TranslateRegion"}, {18, "RegionExtents"}, {19, "FetchRegion"},
    {20, "SetGCClipRegion"}, {21, "SetWindowShapeRegion"}, {22, "SetPictureClipRegion"},
    {23, "SetCursorName"}, {24, "GetCursorName"}, {25, "GetCursorImageAndName"}, {26, "ChangeCursor"},
    {27, "ChangeCursorByName"}, {28, "ExpandRegion"}, {29, "HideCursor"}, {30, "ShowCursor"},
    {31, "CreatePointerBarrier"}, {32, "DestroyPointerBarrier"}, {33, "SetClientDisconnectMode"},
    {34, "GetClientDisconnectMode"},
};
// The older device requests (1 to 39) and those of XInput 2 (40 onwards, with the XI prefix) share
// one numbering. There is no row 0, so minor 0 comes out as "XInputExtension request 0".
constexpr Named xinput_requests[] = {
    {1, "GetExtensionVersion"}, {2, "ListInputDevices"}, {3, "OpenDevice"}, {4, "CloseDevice"},
    {5, "SetDeviceMode"}, {6, "SelectExtensionEvent"}, {7, "GetSelectedExtensionEvents"},
    {8, "ChangeDeviceDontPropagateList"}, {9, "GetDeviceDontPropagateList"}, {10, "GetDeviceMotionEvents"},
    {11, "ChangeKeyboardDevice"}, {12, "ChangePointerDevice"}, {13, "GrabDevice"}, {14, "UngrabDevice"},
    {15, "GrabDeviceKey"}, {16, "UngrabDeviceKey"}, {17, "GrabDeviceButton"}, {18, "UngrabDeviceButton"},
    {19, "AllowDeviceEvents"}, {20, "GetDeviceFocus"}, {21, "SetDeviceFocus"}, {22, "GetFeedbackControl"},
    {23, "ChangeFeedbackControl"}, {24, "GetDeviceKeyMapping"}, {25, "ChangeDeviceKeyMapping"},
    {26, "GetDeviceModifierMapping"}, {27, "SetDeviceModifierMapping"}, {28, "GetDeviceButtonMapping"},
    {29, "SetDeviceButtonMapping"}, {30, "QueryDeviceState"}, {31, "SendExtensionEvent"}, {32, "DeviceBell"},
    {33, "SetDeviceValuators"}, {34, "GetDeviceControl"}, {35, "ChangeDeviceControl"},
    {36, "ListDeviceProperties"}, {37, "ChangeDeviceProperty"}, {38, "DeleteDeviceProperty"},
    {39, "GetDeviceProperty"}, {40, "XIQueryPointer"}, {41, "XIWarpPointer"}, {42, "XIChangeCursor"},
    {43, "XIChangeHierarchy"}, {44, "XISetClientPointer"}, {45, "XIGetClientPointer"}, {46, "XISelectEvents"},
    {47, "XIQueryVersion"}, {48, "XIQueryDevice"}, {49, "XISetFocus"}, {50, "XIGetFocus"},
    {51, "XIGrabDevice"}, {52, "XIUngrabDevice"}, {53, "XIAllowEvents"}, {54, "XIPassiveGrabDevice"},
    {55, "XIPassiveUngrabDevice"}, {56, "XIListProperties"}, {57, "XIChangeProperty"},
    {58, "XIDeleteProperty"}, {59, "XIGetProperty"}, {60, "XIGetSelectedEvents"},
    {61, "XIBarrierReleasePointer"},
};
// XTestFakeKeyEvent goes out as FakeInput, minor 2, so an error from a sent key would read "XTEST
// FakeInput".
constexpr Named xtest_requests[] = {
    {0, "GetVersion"}, {1, "CompareCursor"}, {2, "FakeInput"}, {3, "GrabControl"},
};
// Minors 0 to 46. With RANDR at major 140, an error for 140.21 reads "RANDR SetCrtcConfig".
constexpr Named randr_requests[] = {
    {0, "QueryVersion"}, {1, "OldGetScreenInfo"}, {2, "SetScreenConfig"}, {3, "OldScreenChangeSelectInput"},
    {4, "SelectInput"}, {5, "GetScreenInfo"}, {6, "GetScreenSizeRange"}, {7, "SetScreenSize"},
    {8, "GetScreenResources"}, {9, "GetOutputInfo"}, {10, "ListOutputProperties"},
    {11, "QueryOutputProperty"}, {12, "ConfigureOutputProperty"}, {13, "ChangeOutputProperty"},
    {14, "DeleteOutputProperty"}, {15, "GetOutputProperty"}, {16, "CreateMode"}, {17, "DestroyMode"},
    {18, "AddOutputMode"}, {19, "DeleteOutputMode"}, {20, "GetCrtcInfo"}, {21, "SetCrtcConfig"},
    {22, "GetCrtcGammaSize"}, {23, "GetCrtcGamma"}, {24, "SetCrtcGamma"}, {25, "GetScreenResourcesCurrent"},
    {26, "SetCrtcTransform"}, {27, "GetCrtcTransform"}, {28, "GetPanning"}, {29, "SetPanning"},
    {30, "SetOutputPrimary"}, {31, "GetOutputPrimary"}, {32, "GetProviders"}, {33, "GetProviderInfo"},
    {34, "SetProviderOffloadSink"}, {35, "SetProviderOutputSource"}, {36, "ListProviderProperties"},
    {37, "QueryProviderProperty"}, {38, "ConfigureProviderProperty"}, {39, "ChangeProviderProperty"},
    {40, "DeleteProviderProperty"}, {41, "GetProviderProperty"}, {42, "GetMonitors"}, {43, "SetMonitor"},
    {44, "DeleteMonitor"}, {45, "CreateLease"}, {46, "FreeLease"},
};
// Minors 0 to 5; minor 6 would be printed as "MIT-SCREEN-SAVER request 6".
constexpr Named saver_requests[] = {
    {0, "QueryVersion"}, {1, "QueryInfo"}, {2, "SelectInput"}, {3, "SetAttributes"}, {4, "UnsetAttributes"},
    {5, "Suspend"},
};

struct Extension {
    // Compared character by character with the names in the caller's opcode list, so it must be
    // the exact protocol name, case and hyphens included.
    std::string_view name;
    // A view of one of the constant tables above, not a copy.
    std::span<const Named> requests;
};

// SHAPE for the click-through popover, XFIXES for the clipboard's owner changes, XInput 2 for the
// hooks, XTEST for the keys we send, RANDR for the monitors, MIT-SCREEN-SAVER for the idle time.
constexpr Extension extensions[] = {
    {"SHAPE", shape_requests},     {"XFIXES", xfixes_requests},       {"XInputExtension", xinput_requests},
    {"XTEST", xtest_requests},     {"RANDR", randr_requests},         {"MIT-SCREEN-SAVER", saver_requests},
};

// Built at compile time from the table above, so a new row there also shows up in
// own_extensions(). It has static storage, which lets a span of it be handed out.
constexpr auto extension_names = [] {
    std::array<std::string_view, std::size(extensions)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = extensions[i].name;
    return out;
}();

// Linear search, so a table needs neither sorted nor gapless opcodes; with a duplicate the first
// row would win. A miss gives nullopt and leaves the wording of the fallback to the caller.
std::optional<std::string_view> find(std::span<const Named> table, int opcode) {
    auto it = std::find_if(table.begin(), table.end(), [&](const Named& n) { return n.opcode == opcode; });
    if (it == table.end()) return std::nullopt;
    return it->name;
}

}  // namespace

// The names come in the order of the extensions table, and the span stays valid for the life of
// the program.
std::span<const std::string_view> own_extensions() { return extension_names; }

std::optional<std::string> request_name(int major, int minor, std::span<const ExtensionOpcode> opcodes) {
    // Core majors are the same on every server, so the caller's list is not consulted and the
    // minor is ignored.
    if (major >= 1 && major <= 127) {
        if (auto n = find(core_requests, major)) return std::string{*n};
        // For the gap in the table, 120 to 126: major 120 gives "core request 120".
        return fmt::format("core request {}", major);
    }
    for (const ExtensionOpcode& o : opcodes) {
        // The major here is outside 1 to 127. The second test skips entries still at their default
        // of 0, which would otherwise match a request with major 0.
        if (o.major != major || o.major < 128) continue;
        for (const Extension& e : extensions) {
            // The entry's name selects the table. If no table has that name, the search goes on
            // with the next entry and may end in nullopt.
            if (e.name != o.name) continue;
            if (auto n = find(e.requests, minor)) return fmt::format("{} {}", e.name, *n);
            // The extension is known but the minor is not; the number is kept so that the log line
            // still tells which request failed.
            return fmt::format("{} request {}", e.name, minor);
        }
    }
    // Neither a core request nor an extension in both the caller's list and our tables.
    return std::nullopt;
}

}  // namespace korvana::platform::x11
