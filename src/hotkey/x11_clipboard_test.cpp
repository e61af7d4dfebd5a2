// The clipboard on a real X server of its own: what other applications put there comes back
// exactly, in every format, and a paste stays on the clipboard until its target has read it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "hotkey/apply.h"
#include "hotkey/clipboard_snapshot.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/linux/x11_backends.h"
#include "tests/support/child_process.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

// Last: Xlib's macros (None, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvana::hotkey {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using platform::ClipboardTarget;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A connection as another application opens it, tried again as the server may drop one during
// its setup when connections come in quick succession.
Display* open_connection() {
    Display* dpy = XOpenDisplay(nullptr);
    for (int i = 1; !dpy && i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(i));
        dpy = XOpenDisplay(nullptr);
    }
    return dpy;
}

// Tells a requestor that its answer is in `property` (None: refused), as an owner does.
void notify(Display* dpy, const XSelectionRequestEvent& req, Atom property) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = req.requestor;
    reply.selection = req.selection;
    reply.target = req.target;
    reply.time = req.time;
    reply.property = property;
    XSendEvent(dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(dpy);
}

// An X server of our own: other tests' clipboard owners on a shared display would get in the way.
class Server : public ::testing::Environment {
public:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        m_pid = fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            dup2(fds[1], 3);
            execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("XAUTHORITY");
    }
    void TearDown() override {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};
const auto* const g_server = ::testing::AddGlobalTestEnvironment(new Server);

// Another application owning the clipboard with a fixed set of formats, on its own connection
// and thread, the way a file manager or a browser does. It records what it is asked for. The
// answers for `late` targets are still being made when another application takes the clipboard:
// they go out after the loss (the request came while it owned it), or never with `never_late`.
class Owner {
public:
    // `late`: the targets answered only once the clipboard is lost, and `late_by` after that.
    explicit Owner(std::vector<ClipboardTarget> targets, std::vector<std::string> late = {}, bool never_late = false,
                   std::chrono::milliseconds late_by = {})
        : m_targets{std::move(targets)}, m_late{std::move(late)}, m_never_late{never_late}, m_late_by{late_by} {
        // A late answer may find the requestor's window gone, as it would for any owner.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        m_dpy = open_connection();
        m_win = XCreateSimpleWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_dpy, "CLIPBOARD", False);
        XSetSelectionOwner(m_dpy, m_clipboard, m_win, CurrentTime);
        XSync(m_dpy, False);
        m_thread = std::thread([this] { serve(); });
    }
    ~Owner() {
        m_stop = true;
        m_thread.join();
        XDestroyWindow(m_dpy, m_win);
        XCloseDisplay(m_dpy);
    }
    // Every target asked for, in order.
    std::vector<std::string> asked() const {
        std::lock_guard lock{m_mutex};
        return m_asked;
    }

private:
    void serve() {
        std::vector<XSelectionRequestEvent> held;
        bool lost = false;
        std::chrono::steady_clock::time_point answer_at;
        while (!m_stop) {
            if (lost && !held.empty() && std::chrono::steady_clock::now() >= answer_at) {
                if (!m_never_late)
                    for (const auto& req : held) answer(req);
                held.clear();
                XFlush(m_dpy);
            }
            while (XPending(m_dpy) > 0) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                if (ev.type == SelectionClear) {
                    lost = true;
                    answer_at = std::chrono::steady_clock::now() + m_late_by;
                    continue;
                }
                if (ev.type != SelectionRequest) continue;
                const auto& req = ev.xselectionrequest;
                char* name = XGetAtomName(m_dpy, req.target);
                const std::string target = name ? name : "";
                if (name) XFree(name);
                {
                    std::lock_guard lock{m_mutex};
                    m_asked.push_back(target);
                }
                if (!lost && std::find(m_late.begin(), m_late.end(), target) != m_late.end())
                    held.push_back(req);
                else
                    answer(req);
            }
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            poll(&p, 1, 20);
        }
    }

    void answer(const XSelectionRequestEvent& req) {
        const Atom targets = XInternAtom(m_dpy, "TARGETS", False);
        Atom answered = None;
        if (req.target == targets) {
            std::vector<Atom> list{targets};
            for (const auto& t : m_targets) list.push_back(XInternAtom(m_dpy, t.target.c_str(), False));
            XChangeProperty(m_dpy, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
            answered = req.property;
        }
        for (const auto& t : m_targets) {
            if (req.target != XInternAtom(m_dpy, t.target.c_str(), False)) continue;
            const Atom type = XInternAtom(m_dpy, t.type.c_str(), False);
            if (t.format == 32) {
                std::vector<long> items(t.data.size() / 4);
                for (std::size_t i = 0; i < items.size(); ++i) {
                    std::uint32_t v;
                    std::memcpy(&v, t.data.data() + i * 4, 4);
                    items[i] = static_cast<long>(v);
                }
                XChangeProperty(m_dpy, req.requestor, req.property, type, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
            } else {
                XChangeProperty(m_dpy, req.requestor, req.property, type, t.format, PropModeReplace, t.data.data(),
                                static_cast<int>(t.data.size() / (t.format / 8)));
            }
            answered = req.property;
        }
        notify(m_dpy, req, answered);
    }

    std::vector<ClipboardTarget> m_targets;
    std::vector<std::string> m_late;
    bool m_never_late;
    std::chrono::milliseconds m_late_by;
    Display* m_dpy = nullptr;
    Window m_win = 0;
    Atom m_clipboard = None;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_asked;
};

// What a pasting application gets when it asks the clipboard for one target (large answers come
// in INCR chunks).
std::optional<ClipboardTarget> fetch(const std::string& target) {
    Display* dpy = open_connection();
    if (!dpy) return std::nullopt;
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, w, PropertyChangeMask);
    const Atom prop = XInternAtom(dpy, "TEST_FETCH", False);
    const Atom incr = XInternAtom(dpy, "INCR", False);
    XConvertSelection(dpy, XInternAtom(dpy, "CLIPBOARD", False), XInternAtom(dpy, target.c_str(), False), prop, w,
                      CurrentTime);
    XFlush(dpy);
    // Reads and deletes the property; its type, or None.
    auto take = [&](ClipboardTarget& t) {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, w, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after, &data) !=
            Success)
            return Atom{None};
        if (type == None) return type;
        if (type != incr) {
            t.format = format;
            if (char* name = XGetAtomName(dpy, type)) {
                t.type = name;
                XFree(name);
            }
        }
        if (format == 32) {
            for (unsigned long i = 0; i < n; ++i) {
                auto v = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i]);
                const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
                if (type != incr) t.data.insert(t.data.end(), b, b + 4);
            }
        } else if (data) {
            t.data.insert(t.data.end(), data, data + n * (format / 8));
        }
        if (data) XFree(data);
        return type;
    };
    std::optional<ClipboardTarget> out;
    // 5 s without an answer or a chunk ends the wait: a large transfer on a loaded machine takes
    // longer than that as a whole, and still comes whole.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    bool incremental = false;
    ClipboardTarget t{target, "", 8, {}};
    while (std::chrono::steady_clock::now() < deadline) {
        XEvent ev;
        if (!incremental && XCheckTypedWindowEvent(dpy, w, SelectionNotify, &ev)) {
            if (ev.xselection.property == None) break;
            if (take(t) != incr) {
                out = std::move(t);
                break;
            }
            incremental = true;
            continue;
        }
        if (incremental && XCheckTypedWindowEvent(dpy, w, PropertyNotify, &ev)) {
            if (ev.xproperty.state != PropertyNewValue || ev.xproperty.atom != prop) continue;
            const std::size_t before = t.data.size();
            if (take(t) == None) continue;  // the announcement's own, already taken
            if (t.data.size() == before) {  // the zero-length chunk ends it
                out = std::move(t);
                break;
            }
            deadline = std::chrono::steady_clock::now() + 5s;
            continue;
        }
        std::this_thread::sleep_for(2ms);
    }
    XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
    return out;
}

// The formats the clipboard lists (without the protocol's TARGETS and TIMESTAMP), sorted.
std::vector<std::string> listed() {
    std::vector<std::string> out;
    auto list = fetch("TARGETS");
    if (!list) return out;
    Display* dpy = open_connection();
    if (!dpy) return out;
    for (std::size_t i = 0; i + 4 <= list->data.size(); i += 4) {
        std::uint32_t a;
        std::memcpy(&a, list->data.data() + i, 4);
        char* name = a == None ? nullptr : XGetAtomName(dpy, a);
        if (!name) continue;
        const std::string n = name;
        XFree(name);
        if (n != "TARGETS" && n != "TIMESTAMP" && n != "MULTIPLE" && n != "SAVE_TARGETS") out.push_back(n);
    }
    XCloseDisplay(dpy);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(x11_clipboard, every_format_of_the_owner_comes_back_byte_exact) {
    struct Case {
        const char* name;
        std::vector<ClipboardTarget> targets;
    };
    const std::uint32_t items[] = {1, 2, 0xFFFFFFFFu};
    std::vector<std::uint8_t> int32(sizeof items);
    std::memcpy(int32.data(), items, sizeof items);
    const Case cases[] = {
        {"copied files stay files",
         {{"text/uri-list", "text/uri-list", 8, bytes("file:///home/u/a%20b.txt\r\nfile:///home/u/c.png\r\n")},
          {"x-special/gnome-copied-files", "x-special/gnome-copied-files", 8,
           bytes("copy\nfile:///home/u/a%20b.txt\nfile:///home/u/c.png")},
          {"UTF8_STRING", "UTF8_STRING", 8, bytes("/home/u/a b.txt\n/home/u/c.png")}}},
        {"rich text stays rich, odd formats and item sizes included",
         {{"text/html", "text/html", 8, bytes("<meta charset=\"utf-8\"><b>Gr\xC3\xBC\xC3\x9F" "e</b>\0tail"sv)},
          {"UTF8_STRING", "UTF8_STRING", 8, bytes("Gr\xC3\xBC\xC3\x9F" "e")},
          {"text/x-moz-url-priv", "text/x-moz-url-priv", 16, bytes("h\0t\0t\0p\0"sv)},
          {"application/x-test-items", "INTEGER", 32, int32}}},
    };
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    auto& c = **clipboard;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Owner owner{k.targets};
        const auto snapshot = snapshot_clipboard(c);
        ASSERT_EQ(snapshot.targets, k.targets);
        ASSERT_TRUE(c.write_text("the pasted result"));  // the paste takes the clipboard
        EXPECT_EQ(fetch("UTF8_STRING")->data, bytes("the pasted result"));
        restore_clipboard(c, snapshot);
        for (const auto& t : k.targets) {
            SCOPED_TRACE(t.target);
            auto got = fetch(t.target);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, t);
        }
        auto listed = fetch("TARGETS");
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->data.size() / 4, k.targets.size() + 2) << "TARGETS, TIMESTAMP and each format";
    }
}

// Decoded pixels, to tell that two encodings hold the same image.
struct Pixels {
    int width = 0, height = 0, channels = 0;
    std::vector<std::uint8_t> rows;
    bool operator==(const Pixels&) const = default;
};

// The bytes read as an image of this MIME type; none when they are not one.
std::optional<Pixels> decode_as(const std::vector<std::uint8_t>& bytes, const std::string& mime) {
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_mime_type(mime.c_str(), &err);
    if (!loader) {
        g_clear_error(&err);
        return std::nullopt;
    }
    const bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) &&
                    gdk_pixbuf_loader_close(loader, &err);
    g_clear_error(&err);
    std::optional<Pixels> out;
    if (GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
        Pixels p{gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb), gdk_pixbuf_get_n_channels(pb), {}};
        const guchar* px = gdk_pixbuf_read_pixels(pb);
        for (int y = 0; y < p.height; ++y) {
            const guchar* row = px + static_cast<std::ptrdiff_t>(y) * gdk_pixbuf_get_rowstride(pb);
            p.rows.insert(p.rows.end(), row, row + p.width * p.channels);
        }
        out = std::move(p);
    }
    if (!ok) (void)gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return out;
}

// A small picture with a translucent band, encoded as GdkPixbuf's `type`.
std::vector<std::uint8_t> picture(const char* type) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 64, 48);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            guchar* q = px + y * gdk_pixbuf_get_rowstride(pb) + x * 4;
            q[0] = static_cast<guchar>(x * 4);
            q[1] = static_cast<guchar>(y * 5);
            q[2] = static_cast<guchar>(x ^ y);
            q[3] = y > 20 && y < 28 ? 128 : 255;
        }
    gchar* buffer = nullptr;
    gsize n = 0;
    (void)gdk_pixbuf_save_to_buffer(pb, &buffer, &n, type, nullptr, nullptr);
    std::vector<std::uint8_t> out(buffer, buffer + n);
    g_free(buffer);
    g_object_unref(pb);
    return out;
}

// The trigger's order: the snapshot begins, the copy takes the clipboard from the owner, the
// snapshot ends, and the restore gives the owner's formats back.
ClipboardSnapshot copy_between(platform::Clipboard& c) {
    PendingSnapshot pending = begin_snapshot(c);
    EXPECT_TRUE(c.write_text("the copied selection"));
    ClipboardSnapshot snapshot = finish_snapshot(std::move(pending));
    restore_clipboard(c, snapshot);
    return snapshot;
}

// An owner makes each image encoding on request; it is asked for one, and the copy may take the
// clipboard while it still makes it. What it answers then still comes back, and the other
// encodings are made from it; an owner that never answers leaves the rest kept.
TEST(x11_clipboard, an_image_still_being_encoded_at_the_copy_comes_back_in_every_format) {
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    auto& c = **clipboard;
    const auto png = picture("png"), bmp = picture("bmp"), jpeg = picture("jpeg");
    const std::vector<ClipboardTarget> targets = {{"text/html", "text/html", 8, bytes("<img src=\"a.png\">")},
                                                  {"UTF8_STRING", "UTF8_STRING", 8, bytes("a.png")},
                                                  {"image/png", "image/png", 8, png},
                                                  {"image/bmp", "image/bmp", 8, bmp},
                                                  {"image/jpeg", "image/jpeg", 8, jpeg}};
    for (const bool never : {false, true}) {
        SCOPED_TRACE(never ? "the image never comes" : "the image comes after the copy");
        Owner owner{targets, {"image/png", "image/bmp", "image/jpeg"}, never};
        const ClipboardSnapshot snapshot = copy_between(c);
        EXPECT_EQ(owner.asked(), (std::vector<std::string>{"TARGETS", "UTF8_STRING", "text/html", "image/png"}))
            << "each format once, the text first, and one encoding of the image";
        EXPECT_EQ(snapshot.text, "a.png");
        EXPECT_EQ(fetch("text/html"), targets[0]);
        EXPECT_EQ(fetch("UTF8_STRING"), targets[1]);
        if (never) {
            EXPECT_EQ(listed(), (std::vector<std::string>{"UTF8_STRING", "text/html"}));
            continue;
        }
        EXPECT_EQ(listed(), (std::vector<std::string>{"UTF8_STRING", "image/bmp", "image/jpeg", "image/png", "text/html"}));
        EXPECT_EQ(snapshot.image_width, 64u);
        EXPECT_EQ(snapshot.image_height, 48u);
        EXPECT_EQ(fetch("image/png"), targets[2]) << "byte-exact in the encoding read";
        for (const auto& [name, original] : {std::pair{"image/bmp", bmp}, std::pair{"image/jpeg", jpeg}}) {
            SCOPED_TRACE(name);
            auto got = fetch(name);
            ASSERT_TRUE(got);
            EXPECT_EQ(got->type, name);
            auto made = decode_as(got->data, name);
            ASSERT_TRUE(made) << "not a valid " << name;
            EXPECT_EQ(made, decode_as(original, name)) << "the same image as the owner's own " << name;
        }
    }
}

// The give-back may begin seconds after the copy (the popover shown first, on a busy machine): an
// owner still encoding its image then has the read's whole patience from that moment, not what was
// left of it since the owner's last answer.
TEST(x11_clipboard, an_image_answered_late_comes_back_when_the_read_is_finished_late) {
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    auto& c = **clipboard;
    const auto png = picture("png");
    const std::vector<ClipboardTarget> targets = {{"UTF8_STRING", "UTF8_STRING", 8, bytes("a.png")},
                                                  {"image/png", "image/png", 8, png}};
    Owner owner{targets, {"image/png"}, false, 7s};
    PendingSnapshot pending = begin_snapshot(c);
    ASSERT_TRUE(c.write_text("the copied selection"));
    std::this_thread::sleep_for(6s);  // past the 5 s an owner may stay silent, counted from its text
    ClipboardSnapshot snapshot = finish_snapshot(std::move(pending));
    EXPECT_EQ(snapshot.image_width, 64u);
    EXPECT_EQ(snapshot.image_height, 48u);
    restore_clipboard(c, snapshot);
    EXPECT_EQ(fetch("image/png"), targets[1]);
}

// GTK programs as the user's clipboard owners, an image in each format GdkPixbuf has, HTML beside
// its text, copied files and plain text: after the copy and the restore every format the program
// served comes back and nothing it refused is offered; the image byte-exact in the encoding read
// and in every other format the same image, valid for its type; everything else byte-exact.
TEST(x11_clipboard, a_gtk_owners_clipboard_comes_back_after_the_copy) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::string> text;
        std::uint32_t width = 0, height = 0;
    };
    const Case cases[] = {
        {"an 800 x 600 image, too large for icons", {"image", "800", "600"}, std::nullopt, 800, 600},
        {"a 48 x 32 image, icons too", {"image", "48", "32"}, std::nullopt, 48, 32},
        {"HTML beside its text", {"html"}, "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln"},
        {"copied files", {"uris"}, "/home/u/a b.txt\n/home/u/c.png"},
        {"plain text", {"text", "30"}, "abcdefghijklmnopqrstuvwxyzabcd"},
    };
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    auto& c = **clipboard;
    setenv("NO_AT_BRIDGE", "1", 1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> argv{KORVANA_CLIPBOARD_OWNER};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        korvana::testing::Child owner = korvana::testing::Child::spawn(argv);
        ASSERT_TRUE(owner.line_with("owned", 15s));
        std::map<std::string, ClipboardTarget> served;  // what the program itself answers
        for (const auto& name : listed())
            if (auto got = fetch(name)) served[name] = std::move(*got);
        std::vector<std::string> names;
        for (const auto& [name, t] : served) names.push_back(name);
        ASSERT_FALSE(names.empty());

        const ClipboardSnapshot snapshot = copy_between(c);
        EXPECT_TRUE(owner.line_with("lost", 5s)) << "the copy took the clipboard from the program";
        EXPECT_EQ(snapshot.text, k.text);
        EXPECT_EQ(snapshot.image_width, k.width);
        EXPECT_EQ(snapshot.image_height, k.height);
        EXPECT_EQ(listed(), names) << "every format it served, and only those";
        if (k.width > 0) {
            // GdkPixbuf's icon saver, which GTK uses too, holds at most 256 x 256.
            const auto icons = std::count_if(names.begin(), names.end(), [](const std::string& n) {
                return n.find("ico") != std::string::npos;
            });
            EXPECT_EQ(icons > 0, k.width <= 256);
            EXPECT_TRUE(std::find(names.begin(), names.end(), "image/tiff") != names.end());
        }
        for (const auto& [name, original] : served) {
            SCOPED_TRACE(name);
            auto got = fetch(name);
            ASSERT_TRUE(got);
            auto image = name == "image/png" ? std::nullopt : decode_as(original.data, name);
            if (!image) {
                EXPECT_EQ(*got, original);
                continue;
            }
            EXPECT_EQ(got->type, original.type);
            auto made = decode_as(got->data, name);
            ASSERT_TRUE(made) << "not a valid " << name;
            EXPECT_EQ(*made, *image) << "not the image the program served as " << name;
        }
        owner.say("quit\n");
        owner.stop();
    }
}

// A program highlighting text (the PRIMARY selection) in one of its windows, on a connection of
// its own: a top-level, a child of another window, or one carrying a client leader or a pid.
class Highlighter {
public:
    struct Window_ {
        Window parent = 0;  // 0: a top-level
        Window leader = 0;
        unsigned long pid = 0;
    };
    explicit Highlighter(Window_ w, std::string text = "") : m_text{std::move(text)} {
        m_dpy = open_connection();
        m_win = XCreateSimpleWindow(m_dpy, w.parent ? w.parent : DefaultRootWindow(m_dpy), 0, 0, 1, 1, 0, 0, 0);
        if (w.leader)
            XChangeProperty(m_dpy, m_win, XInternAtom(m_dpy, "WM_CLIENT_LEADER", False), XA_WINDOW, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&w.leader), 1);
        if (w.pid)
            XChangeProperty(m_dpy, m_win, XInternAtom(m_dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&w.pid), 1);
        if (!m_text.empty()) XSetSelectionOwner(m_dpy, XA_PRIMARY, m_win, CurrentTime);
        XSync(m_dpy, False);
        m_thread = std::thread([this] { serve(); });
    }
    ~Highlighter() {
        m_stop = true;
        m_thread.join();
        XDestroyWindow(m_dpy, m_win);
        XCloseDisplay(m_dpy);
    }
    Window window() const { return m_win; }

private:
    void serve() {
        const Atom utf8 = XInternAtom(m_dpy, "UTF8_STRING", False);
        while (!m_stop) {
            while (XPending(m_dpy) > 0) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                if (ev.type != SelectionRequest) continue;
                const auto& req = ev.xselectionrequest;
                if (req.target == utf8)
                    XChangeProperty(m_dpy, req.requestor, req.property, utf8, 8, PropModeReplace,
                                    reinterpret_cast<const unsigned char*>(m_text.data()), static_cast<int>(m_text.size()));
                notify(m_dpy, req, req.target == utf8 ? req.property : None);
            }
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
    std::string m_text;
    Display* m_dpy = nullptr;
    Window m_win = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A terminal's highlight is read without a copy, and only when the terminal's own program made
// it: with nothing highlighted there, another program's highlight must not stand in for it.
TEST(x11_clipboard, the_highlight_counts_only_in_the_window_of_its_program) {
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    const Highlighter terminal{{.pid = 4242}};  // the target window, highlighting nothing itself
    const Window t = terminal.window();
    struct Case {
        const char* name;
        Highlighter::Window_ owner;
        bool counts;
    };
    const Case cases[] = {
        {"another program's top-level", {}, false},
        {"another process's window", {.pid = 777}, false},
        {"a window inside the terminal", {.parent = t}, true},
        {"a window led by the terminal's", {.leader = t}, true},
        {"a window of the terminal's process", {.pid = 4242}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Highlighter owner{c.owner, "hello"};
        auto text = (*clipboard)->read_primary_text(t);
        if (c.counts) {
            EXPECT_EQ(text.value_or("(none)"), "hello");
        } else {
            EXPECT_FALSE(text) << *text;
        }
    }
    EXPECT_FALSE((*clipboard)->read_primary_text(t)) << "nothing highlighted anywhere";
}

// An owner that sends its text in chunks (INCR) and goes away after the first one, as a program
// that crashes or quits halfway through a transfer.
class DyingOwner {
public:
    DyingOwner() {
        m_dpy = open_connection();
        m_win = XCreateSimpleWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(m_dpy, XInternAtom(m_dpy, "CLIPBOARD", False), m_win, CurrentTime);
        XSync(m_dpy, False);
        m_thread = std::thread([this] { serve(); });
    }
    ~DyingOwner() {
        m_thread.join();
        if (m_dpy) XCloseDisplay(m_dpy);
    }

private:
    void serve() {
        const Atom targets = XInternAtom(m_dpy, "TARGETS", False), utf8 = XInternAtom(m_dpy, "UTF8_STRING", False);
        const Atom incr = XInternAtom(m_dpy, "INCR", False);
        const std::vector<unsigned char> chunk(64 * 1024, 'x');
        Window requestor = 0;
        Atom property = None;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            while (XPending(m_dpy) > 0) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                if (ev.type == PropertyNotify && ev.xproperty.window == requestor && ev.xproperty.atom == property &&
                    ev.xproperty.state == PropertyDelete) {
                    if (++m_chunks > 1) {  // the second chunk never comes
                        XCloseDisplay(m_dpy);
                        m_dpy = nullptr;
                        return;
                    }
                    XChangeProperty(m_dpy, requestor, property, utf8, 8, PropModeReplace, chunk.data(),
                                    static_cast<int>(chunk.size()));
                    XFlush(m_dpy);
                }
                if (ev.type != SelectionRequest) continue;
                const auto& req = ev.xselectionrequest;
                Atom answered = req.property;
                if (req.target == targets) {
                    Atom list[] = {targets, utf8};
                    XChangeProperty(m_dpy, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(list), 2);
                } else if (req.target == utf8 && requestor == 0) {
                    requestor = req.requestor;
                    property = req.property;
                    XSelectInput(m_dpy, requestor, PropertyChangeMask);
                    long size = 1 << 20;
                    XChangeProperty(m_dpy, requestor, property, incr, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(&size), 1);
                } else {
                    answered = None;
                }
                notify(m_dpy, req, answered);
            }
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            poll(&p, 1, 20);
        }
    }
    Display* m_dpy = nullptr;
    Window m_win = 0;
    int m_chunks = 0;
    std::thread m_thread;
};

// An owner that never answers, or that goes away halfway: what could not be read is not kept, and
// after the copy the clipboard is left empty rather than holding the copied selection. A silent
// owner is asked for its list of formats only, not again for each format alone.
TEST(x11_clipboard, an_owner_that_never_answers_or_dies_halfway_leaves_the_clipboard_empty) {
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    auto& c = **clipboard;
    {
        SCOPED_TRACE("never answers");
        Owner owner{{{"UTF8_STRING", "UTF8_STRING", 8, bytes("the user's")}}, {"TARGETS", "UTF8_STRING"}, true};
        const ClipboardSnapshot snapshot = copy_between(c);
        EXPECT_TRUE(snapshot.unreadable);
        EXPECT_TRUE(snapshot.empty());
        EXPECT_EQ(owner.asked(), std::vector<std::string>{"TARGETS"});
        EXPECT_FALSE(fetch("UTF8_STRING")) << "not the copied selection";
    }
    {
        SCOPED_TRACE("dies halfway through its text");
        DyingOwner owner;
        const ClipboardSnapshot snapshot = copy_between(c);
        EXPECT_TRUE(snapshot.unreadable);
        EXPECT_TRUE(snapshot.empty());
        EXPECT_FALSE(fetch("UTF8_STRING")) << "not the copied selection";
    }
}

// 20 MB of text from a GTK program, more than every one of its text formats can be kept at: the
// text alone comes in its chunks after the copy, and comes back whole.
TEST(x11_clipboard, a_large_text_comes_back_whole_after_the_copy) {
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    setenv("NO_AT_BRIDGE", "1", 1);
    constexpr int chars = 20'000'000;
    korvana::testing::Child owner =
        korvana::testing::Child::spawn({KORVANA_CLIPBOARD_OWNER, "text", std::to_string(chars)});
    ASSERT_TRUE(owner.line_with("owned", 15s));
    std::string expected(chars, 'a');
    for (int i = 0; i < chars; ++i) expected[i] = static_cast<char>('a' + i % 26);
    PendingSnapshot pending = begin_snapshot(**clipboard);
    ASSERT_TRUE((**clipboard).write_text("the copied selection"));
    const auto t0 = std::chrono::steady_clock::now();
    const ClipboardSnapshot snapshot = finish_snapshot(std::move(pending));
    std::printf("the rest of 20 MB of text came %.0f ms after the copy\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    restore_clipboard(**clipboard, snapshot);
    ASSERT_TRUE(snapshot.text);
    EXPECT_TRUE(*snapshot.text == expected) << snapshot.text->size() << " bytes";
    auto back = fetch("UTF8_STRING");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->data == std::vector<std::uint8_t>(expected.begin(), expected.end())) << back->data.size();
    owner.say("quit\n");
    owner.stop();
}

TEST(x11_clipboard, above_the_cap_the_text_alone_is_kept) {
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    Owner owner{{{"UTF8_STRING", "UTF8_STRING", 8, bytes("short")},
                 {"text/html", "text/html", 8, std::vector<std::uint8_t>(200 * 1024, 'x')}}};
    auto over = (*clipboard)->begin_read_targets(100 * 1024);
    ASSERT_TRUE(over);
    const auto alone = (*over)->finish();
    EXPECT_TRUE(alone.targets.empty());
    EXPECT_EQ(alone.text, "short");
    auto all = (*clipboard)->begin_read_targets(max_snapshot_bytes);
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)->finish().targets.size(), 2u);
}

TEST(x11_clipboard, a_target_that_reads_the_paste_late_still_gets_it) {
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    auto& c = **clipboard;
    Owner owner{{{"UTF8_STRING", "UTF8_STRING", 8, bytes("the user's")}}};
    platform::Clock& clock = platform::system_clock();
    ClipboardKeeper keeper{c, clock, [](std::string_view) {}};
    auto paste = keeper.begin_paste();
    platform::FakeInputInjector input;
    platform::FakeDesktop desktop;
    desktop.add_window(7, {.pid = 1});
    std::optional<ClipboardTarget> pasted;
    std::thread target;
    input.on_chord = [&](platform::Chord) {
        target = std::thread([&] {
            std::this_thread::sleep_for(800ms);
            pasted = fetch("UTF8_STRING");
        });
    };
    EXPECT_TRUE(paste_text(PasteDeps{clock, c, input, desktop, keeper}, 7, "the result", *paste));
    (void)paste->end();
    target.join();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->data, bytes("the result"));
    EXPECT_EQ(fetch("UTF8_STRING")->data, bytes("the user's")) << "restored once the target had read";
}

}  // namespace
}  // namespace korvana::hotkey
