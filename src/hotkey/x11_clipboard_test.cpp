// The clipboard on a real X server of its own: what other applications put there comes back
// exactly, in every format, and a paste stays on the clipboard until its target has read it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "hotkey/clipboard_snapshot.h"
#include "lib/apply.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/linux/x11_backends.h"

// Last: Xlib's macros (None, Bool) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace korvana::hotkey {
namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using platform::ClipboardTarget;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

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
// and thread, the way a file manager or a browser does.
class Owner {
public:
    explicit Owner(std::vector<ClipboardTarget> targets) : m_targets{std::move(targets)} {
        m_dpy = XOpenDisplay(nullptr);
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

private:
    void serve() {
        const Atom targets = XInternAtom(m_dpy, "TARGETS", False);
        while (!m_stop) {
            while (XPending(m_dpy) > 0) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                if (ev.type != SelectionRequest) continue;
                const auto& req = ev.xselectionrequest;
                XSelectionEvent reply{};
                reply.type = SelectionNotify;
                reply.requestor = req.requestor;
                reply.selection = req.selection;
                reply.target = req.target;
                reply.time = req.time;
                reply.property = None;
                if (req.target == targets) {
                    std::vector<Atom> list{targets};
                    for (const auto& t : m_targets) list.push_back(XInternAtom(m_dpy, t.target.c_str(), False));
                    XChangeProperty(m_dpy, req.requestor, req.property, XA_ATOM, 32, PropModeReplace,
                                    reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                    reply.property = req.property;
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
                        XChangeProperty(m_dpy, req.requestor, req.property, type, t.format, PropModeReplace,
                                        t.data.data(), static_cast<int>(t.data.size() / (t.format / 8)));
                    }
                    reply.property = req.property;
                }
                XSendEvent(m_dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
                XFlush(m_dpy);
            }
            pollfd p{ConnectionNumber(m_dpy), POLLIN, 0};
            poll(&p, 1, 20);
        }
    }

    std::vector<ClipboardTarget> m_targets;
    Display* m_dpy = nullptr;
    Window m_win = 0;
    Atom m_clipboard = None;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// What a pasting application gets when it asks the clipboard for one target.
std::optional<ClipboardTarget> fetch(const std::string& target) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    const Atom prop = XInternAtom(dpy, "TEST_FETCH", False);
    XConvertSelection(dpy, XInternAtom(dpy, "CLIPBOARD", False), XInternAtom(dpy, target.c_str(), False), prop, w,
                      CurrentTime);
    XFlush(dpy);
    std::optional<ClipboardTarget> out;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
        XEvent ev;
        if (XCheckTypedWindowEvent(dpy, w, SelectionNotify, &ev)) {
            if (ev.xselection.property == None) break;
            Atom type;
            int format;
            unsigned long n, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy, w, prop, 0, 1 << 24, True, AnyPropertyType, &type, &format, &n, &after,
                                   &data) == Success) {
                ClipboardTarget t{target, "", format, {}};
                if (char* name = XGetAtomName(dpy, type)) {
                    t.type = name;
                    XFree(name);
                }
                if (format == 32) {
                    for (unsigned long i = 0; i < n; ++i) {
                        auto v = static_cast<std::uint32_t>(reinterpret_cast<long*>(data)[i]);
                        const auto* b = reinterpret_cast<const std::uint8_t*>(&v);
                        t.data.insert(t.data.end(), b, b + 4);
                    }
                } else if (data) {
                    t.data.assign(data, data + n * (format / 8));
                }
                if (data) XFree(data);
                out = std::move(t);
            }
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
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
        ASSERT_TRUE(set_clipboard_text(c, "the pasted result"));  // the paste takes the clipboard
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

TEST(x11_clipboard, above_the_cap_the_text_alone_is_kept) {
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard);
    Owner owner{{{"UTF8_STRING", "UTF8_STRING", 8, bytes("short")},
                 {"text/html", "text/html", 8, std::vector<std::uint8_t>(200 * 1024, 'x')}}};
    EXPECT_FALSE((*clipboard)->read_targets(100 * 1024));
    auto all = (*clipboard)->read_targets(max_snapshot_bytes);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 2u);
}

TEST(x11_clipboard, a_target_that_reads_the_paste_late_still_gets_it) {
    auto clipboard = platform::create_x11_clipboard();
    ASSERT_TRUE(clipboard);
    auto& c = **clipboard;
    Owner owner{{{"UTF8_STRING", "UTF8_STRING", 8, bytes("the user's")}}};
    const auto snapshot = snapshot_clipboard(c);
    platform::Clock& clock = platform::system_clock();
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
    EXPECT_EQ(paste_text(PasteDeps{clock, c, input, desktop}, 7, "the result", snapshot), "pasted");
    target.join();
    ASSERT_TRUE(pasted);
    EXPECT_EQ(pasted->data, bytes("the result"));
    EXPECT_EQ(fetch("UTF8_STRING")->data, bytes("the user's")) << "restored once the target had read";
}

}  // namespace
}  // namespace korvana::hotkey
