#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_common.h"

namespace korvana::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto read_timeout = 500ms;

std::optional<std::vector<std::uint8_t>> encode_png(const ClipboardImage& img) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    pi.width = img.width;
    pi.height = img.height;
    pi.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.rgba.data(), 0, nullptr)) return std::nullopt;
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.rgba.data(), 0, nullptr)) return std::nullopt;
    out.resize(size);
    return out;
}

std::optional<ClipboardImage> decode_png(const std::vector<std::uint8_t>& bytes) {
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) return std::nullopt;
    pi.format = PNG_FORMAT_RGBA;
    // Bound what a foreign owner can make us allocate.
    if (pi.width == 0 || pi.height == 0 || std::uint64_t{pi.width} * pi.height > (1u << 26)) {
        png_image_free(&pi);
        return std::nullopt;
    }
    ClipboardImage img{pi.width, pi.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(pi))};
    if (!png_image_finish_read(&pi, nullptr, img.rgba.data(), 0, nullptr)) return std::nullopt;
    return img;
}

std::string latin1_to_utf8(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string utf8_to_latin1(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else if ((b >> 5) == 6 && i + 1 < s.size()) {
            unsigned cp = ((b & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
            out += cp < 0x100 ? static_cast<char>(cp) : '?';
            i += 2;
        } else {
            out += '?';
            ++i;
            while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        }
    }
    return out;
}

// Reads one selection target with a short-lived connection of the calling thread.
class SelectionReader {
public:
    SelectionReader() : m_dpy{x11::open_display()} {
        if (!m_dpy) return;
        m_win = XCreateSimpleWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(m_dpy, m_win, PropertyChangeMask);
        m_prop = XInternAtom(m_dpy, "KORVANA_SEL", False);
        m_incr = XInternAtom(m_dpy, "INCR", False);
    }
    ~SelectionReader() {
        if (!m_dpy) return;
        XDestroyWindow(m_dpy, m_win);
        XCloseDisplay(m_dpy);
    }
    Display* dpy() const { return m_dpy; }

    // The bytes of the target and their type, or nullopt (no owner, refused, timed out).
    std::optional<std::pair<Atom, std::vector<std::uint8_t>>> read(Atom selection, Atom target) {
        if (!m_dpy) return std::nullopt;
        if (XGetSelectionOwner(m_dpy, selection) == None) return std::nullopt;
        XDeleteProperty(m_dpy, m_win, m_prop);
        XConvertSelection(m_dpy, selection, target, m_prop, m_win, CurrentTime);
        XFlush(m_dpy);
        const auto deadline = Clock::now() + read_timeout;
        XEvent ev;
        if (!wait_for(deadline, ev, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == m_win;
            }))
            return std::nullopt;
        if (ev.xselection.property == None) return std::nullopt;
        auto [type, data] = take_property();
        if (type == m_incr) {
            // Large data comes in chunks; each deletion of the property asks for the next one.
            std::vector<std::uint8_t> all;
            for (;;) {
                if (!wait_for(deadline + 2s, ev, [&](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == m_win &&
                               e.xproperty.atom == m_prop && e.xproperty.state == PropertyNewValue;
                    }))
                    return std::nullopt;
                auto [t, chunk] = take_property();
                if (chunk.empty()) return std::pair{t, std::move(all)};
                if (all.size() + chunk.size() > (256u << 20)) return std::nullopt;  // a runaway owner
                all.insert(all.end(), chunk.begin(), chunk.end());
                type = t;
            }
        }
        return std::pair{type, std::move(data)};
    }

private:
    template <typename Pred>
    bool wait_for(Clock::time_point deadline, XEvent& ev, Pred pred) {
        for (;;) {
            while (XPending(m_dpy) > 0) {
                XNextEvent(m_dpy, &ev);
                if (pred(ev)) return true;
            }
            if (x11::is_broken(m_dpy)) return false;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            pollfd fd{ConnectionNumber(m_dpy), POLLIN, 0};
            poll(&fd, 1, static_cast<int>(left));
        }
    }

    // Reads and deletes the property in one go (the deletion is what INCR owners wait for).
    std::pair<Atom, std::vector<std::uint8_t>> take_property() {
        Atom type = None;
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        std::vector<std::uint8_t> out;
        if (XGetWindowProperty(m_dpy, m_win, m_prop, 0, 0x7FFFFFFF / 4, True, AnyPropertyType, &type, &format, &n,
                               &after, &data) == Success &&
            data) {
            std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? 2 : 1;
            out.assign(data, data + n * unit);
            XFree(data);
        }
        return {type, std::move(out)};
    }

    Display* m_dpy = nullptr;
    Window m_win = 0;
    Atom m_prop = None;
    Atom m_incr = None;
};

class X11Clipboard final : public Clipboard {
public:
    X11Clipboard(Display* dpy, int xfixes_event, int wake) : m_dpy{dpy}, m_xfixes{xfixes_event}, m_wake{wake} {
        m_win = XCreateSimpleWindow(m_dpy, DefaultRootWindow(m_dpy), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(m_dpy, m_win, PropertyChangeMask);
        auto atom = [&](const char* n) { return XInternAtom(m_dpy, n, False); };
        a_clipboard = atom("CLIPBOARD");
        a_targets = atom("TARGETS");
        a_utf8 = atom("UTF8_STRING");
        a_text = atom("TEXT");
        a_plain_utf8 = atom("text/plain;charset=utf-8");
        a_plain = atom("text/plain");
        a_png = atom("image/png");
        a_incr = atom("INCR");
        a_timestamp = atom("TIMESTAMP");
        XFixesSelectSelectionInput(m_dpy, DefaultRootWindow(m_dpy), a_clipboard,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XFlush(m_dpy);
        m_thread = std::thread([this] { loop(); });
    }
    ~X11Clipboard() override {
        m_stop = true;
        wake();
        m_thread.join();
        XDestroyWindow(m_dpy, m_win);
        XCloseDisplay(m_dpy);
        close(m_wake);
    }

    Result<std::string> read_text() override {
        {
            std::lock_guard lock{m_mutex};
            if (m_owned && m_text) return *m_text;
            if (m_owned) return make_error(ErrorCode::not_found, "no text on the clipboard");
        }
        return read_text_of(a_clipboard);
    }
    Result<std::string> read_primary_text() override { return read_text_of(XA_PRIMARY); }
    Result<ClipboardImage> read_image() override {
        {
            std::lock_guard lock{m_mutex};
            if (m_owned && m_image) return *m_image;
            if (m_owned) return make_error(ErrorCode::not_found, "no image on the clipboard");
        }
        SelectionReader r;
        auto got = r.read(a_clipboard, XInternAtom(r.dpy() ? r.dpy() : m_dpy, "image/png", False));
        if (!got || got->second.size() < 8 || std::memcmp(got->second.data(), "\x89PNG", 4) != 0) return make_error(ErrorCode::not_found, "no image on the clipboard");
        auto img = decode_png(got->second);
        if (!img) return make_error(ErrorCode::invalid_argument, "unreadable image on the clipboard");
        return *img;
    }
    Result<void> write_text(std::string_view text) override {
        return take_ownership(std::string(text), std::nullopt, {});
    }
    Result<void> write_image(const ClipboardImage& image) override {
        if (image.rgba.size() != std::size_t{image.width} * image.height * 4)
            return make_error(ErrorCode::invalid_argument, "image size does not match its pixels");
        auto png = encode_png(image);
        if (!png) return make_error(ErrorCode::internal, "could not encode the image");
        return take_ownership(std::nullopt, image, std::move(*png));
    }
    std::uint64_t change_count() override { return m_count.load(); }

private:
    Result<std::string> read_text_of(Atom selection) {
        SelectionReader r;
        if (!r.dpy()) return make_error(ErrorCode::unavailable, "no X display");
        const Atom utf8 = XInternAtom(r.dpy(), "UTF8_STRING", False);
        const Atom plain = XInternAtom(r.dpy(), "text/plain;charset=utf-8", False);
        // Some owners answer every target with their one format (an image, say): take only text.
        for (Atom t : {utf8, plain}) {
            if (auto got = r.read(selection, t); got && got->first == t)
                return std::string(got->second.begin(), got->second.end());
        }
        if (auto got = r.read(selection, XA_STRING); got && got->first == XA_STRING)
            return latin1_to_utf8(std::string_view(reinterpret_cast<const char*>(got->second.data()), got->second.size()));
        return make_error(ErrorCode::not_found, "no text on the clipboard");
    }

    Result<void> take_ownership(std::optional<std::string> text, std::optional<ClipboardImage> image,
                                std::vector<std::uint8_t> png) {
        std::unique_lock lock{m_mutex};
        const auto before = m_count.load();
        m_pending = Content{std::move(text), std::move(image), std::move(png)};
        lock.unlock();
        wake();
        lock.lock();
        // Our own owner notification counts as a change; wait for it so that a caller reading the
        // counter right after the write already sees it.
        bool seen = m_cv.wait_for(lock, 500ms, [&] { return m_count.load() != before || m_write_failed; });
        if (m_write_failed) {
            m_write_failed = false;
            return make_error(ErrorCode::denied, "could not take the clipboard");
        }
        if (!seen) return make_error(ErrorCode::unavailable, "the X server did not confirm the clipboard write");
        return {};
    }

    void wake() {
        std::uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
    }

    struct Content {
        std::optional<std::string> text;
        std::optional<ClipboardImage> image;
        std::vector<std::uint8_t> png;
    };

    struct Transfer {  // an INCR send in progress
        Atom property;
        Atom type;
        std::vector<std::uint8_t> data;
        std::size_t sent = 0;
    };

    void loop() {
        while (!m_stop) {
            std::optional<Content> pending;
            {
                std::lock_guard lock{m_mutex};
                pending.swap(m_pending);
            }
            if (pending) own(std::move(*pending));
            while (XPending(m_dpy) > 0) {
                XEvent ev;
                XNextEvent(m_dpy, &ev);
                handle(ev);
            }
            if (x11::is_broken(m_dpy)) return;
            pollfd fds[2] = {{ConnectionNumber(m_dpy), POLLIN, 0}, {m_wake, POLLIN, 0}};
            poll(fds, 2, 500);
            if (fds[1].revents & POLLIN) {
                std::uint64_t v;
                (void)!read(m_wake, &v, sizeof v);
            }
        }
    }

    void own(Content c) {
        {
            std::lock_guard lock{m_mutex};
            m_text = std::move(c.text);
            m_image = std::move(c.image);
            m_png = std::move(c.png);
            m_owned = true;
        }
        (void)x11::take_error(m_dpy);
        XSetSelectionOwner(m_dpy, a_clipboard, m_win, CurrentTime);
        XSync(m_dpy, False);
        if (XGetSelectionOwner(m_dpy, a_clipboard) != m_win) {
            std::lock_guard lock{m_mutex};
            m_owned = false;
            m_write_failed = true;
            m_cv.notify_all();
        }
    }

    void handle(XEvent& ev) {
        if (ev.type == m_xfixes + XFixesSelectionNotify) {
            auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
            if (n->selection == a_clipboard) {
                std::lock_guard lock{m_mutex};
                m_count.fetch_add(1);
                m_cv.notify_all();
            }
        } else if (ev.type == SelectionClear && ev.xselectionclear.selection == a_clipboard) {
            std::lock_guard lock{m_mutex};
            m_owned = false;
            m_text.reset();
            m_image.reset();
            m_png.clear();
        } else if (ev.type == SelectionRequest) {
            answer(ev.xselectionrequest);
        } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
            continue_transfer(ev.xproperty.window, ev.xproperty.atom);
        }
    }

    void answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        reply.property = None;
        Atom property = req.property == None ? req.target : req.property;  // obsolete clients
        std::optional<std::string> text;
        std::vector<std::uint8_t> png;
        bool owned;
        {
            std::lock_guard lock{m_mutex};
            owned = m_owned;
            text = m_text;
            png = m_png;
        }
        if (owned && req.selection == a_clipboard) {
            if (req.target == a_targets) {
                std::vector<Atom> targets{a_targets, a_timestamp};
                if (text) targets.insert(targets.end(), {a_utf8, a_plain_utf8, a_plain, XA_STRING, a_text});
                if (!png.empty()) targets.push_back(a_png);
                XChangeProperty(m_dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(targets.data()), static_cast<int>(targets.size()));
                reply.property = property;
            } else if (req.target == a_timestamp) {
                long t = CurrentTime;
                XChangeProperty(m_dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&t), 1);
                reply.property = property;
            } else if (text && (req.target == a_utf8 || req.target == a_text || req.target == a_plain_utf8 ||
                                req.target == a_plain)) {
                Atom type = req.target == a_text ? a_utf8 : req.target;
                send(req.requestor, property, type, std::vector<std::uint8_t>(text->begin(), text->end()));
                reply.property = property;
            } else if (text && req.target == XA_STRING) {
                auto l1 = utf8_to_latin1(*text);
                send(req.requestor, property, XA_STRING, std::vector<std::uint8_t>(l1.begin(), l1.end()));
                reply.property = property;
            } else if (!png.empty() && req.target == a_png) {
                send(req.requestor, property, a_png, std::move(png));
                reply.property = property;
            }
        }
        XSendEvent(m_dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(m_dpy);
    }

    std::size_t chunk_size() const {
        auto max = XExtendedMaxRequestSize(m_dpy);
        if (max == 0) max = XMaxRequestSize(m_dpy);
        return std::min<std::size_t>(static_cast<std::size_t>(max) * 4 - 1024, 256 * 1024);
    }

    void send(Window requestor, Atom property, Atom type, std::vector<std::uint8_t> data) {
        if (data.size() <= chunk_size()) {
            XChangeProperty(m_dpy, requestor, property, type, 8, PropModeReplace, data.data(),
                            static_cast<int>(data.size()));
            return;
        }
        // INCR: announce the size, then one chunk per deletion of the property by the requestor.
        XSelectInput(m_dpy, requestor, PropertyChangeMask);
        long size = static_cast<long>(data.size());
        XChangeProperty(m_dpy, requestor, property, a_incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                        1);
        m_transfers[{requestor, property}] = Transfer{property, type, std::move(data), 0};
    }

    void continue_transfer(Window w, Atom property) {
        auto it = m_transfers.find({w, property});
        if (it == m_transfers.end()) return;
        auto& t = it->second;
        std::size_t n = std::min(chunk_size(), t.data.size() - t.sent);
        XChangeProperty(m_dpy, w, property, t.type, 8, PropModeReplace, t.data.data() + t.sent, static_cast<int>(n));
        XFlush(m_dpy);
        if (n == 0) {
            m_transfers.erase(it);  // the zero-length chunk ends it
            XSelectInput(m_dpy, w, NoEventMask);
        } else {
            t.sent += n;
        }
    }

    Display* m_dpy;
    int m_xfixes;
    int m_wake;
    Window m_win = 0;
    Atom a_clipboard, a_targets, a_utf8, a_text, a_plain_utf8, a_plain, a_png, a_incr, a_timestamp;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_count{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<Content> m_pending;
    bool m_owned = false;
    bool m_write_failed = false;
    std::optional<std::string> m_text;
    std::optional<ClipboardImage> m_image;
    std::vector<std::uint8_t> m_png;
    std::map<std::pair<Window, Atom>, Transfer> m_transfers;  // owner thread only
};

}  // namespace

Result<std::unique_ptr<Clipboard>> create_x11_clipboard() {
    Display* dpy = x11::open_display();
    if (!dpy) return make_error(ErrorCode::unavailable, "no X display");
    int ev = 0, err = 0;
    int fx_major = 5, fx_minor = 0;
    if (!XFixesQueryExtension(dpy, &ev, &err) || !XFixesQueryVersion(dpy, &fx_major, &fx_minor)) {
        XCloseDisplay(dpy);
        return make_error(ErrorCode::unavailable, "the X server has no XFIXES");
    }
    int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        XCloseDisplay(dpy);
        return make_error(ErrorCode::internal, "eventfd failed");
    }
    return std::unique_ptr<Clipboard>(new X11Clipboard(dpy, ev, wake));
}

}  // namespace korvana::platform
