#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <png.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/clipboard_images.h"
#include "platform/linux/x11_backends.h"
#include "platform/linux/x11_common.h"

namespace korvana::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto read_timeout = 500ms;
constexpr std::size_t max_text_bytes = std::size_t{256} << 20;  // of one read
constexpr std::size_t large_text_bytes = std::size_t{8} << 20;  // kept alone, without its other formats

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

    struct Reply {
        Atom type = None;
        int format = 8;
        std::vector<std::uint8_t> data;  // 32-bit items as 4 bytes each
    };

    // The target's answer, or nullopt (no owner, refused, timed out, which sets timed_out(), or
    // more than max_bytes, which sets too_large).
    std::optional<Reply> read(Atom selection, Atom target, std::size_t max_bytes = max_text_bytes,
                              bool* too_large = nullptr) {
        m_timed_out = false;
        if (!m_dpy) return std::nullopt;
        if (XGetSelectionOwner(m_dpy, selection) == None) return std::nullopt;
        XDeleteProperty(m_dpy, m_win, m_prop);
        XConvertSelection(m_dpy, selection, target, m_prop, m_win, CurrentTime);
        XFlush(m_dpy);
        const auto deadline = Clock::now() + read_timeout;
        XEvent ev;
        if (!wait_for(deadline, ev, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == m_win;
            })) {
            m_timed_out = true;
            return std::nullopt;
        }
        if (ev.xselection.property == None) return std::nullopt;
        Reply reply = take_property();
        auto over = [&](std::size_t n) {
            if (n <= max_bytes) return false;
            if (too_large) *too_large = true;
            return true;
        };
        if (reply.type == m_incr) {
            // Large data comes in chunks; each deletion of the property asks for the next one.
            Reply all;
            for (;;) {
                if (!wait_for(deadline + 2s, ev, [&](const XEvent& e) {
                        return e.type == PropertyNotify && e.xproperty.window == m_win &&
                               e.xproperty.atom == m_prop && e.xproperty.state == PropertyNewValue;
                    })) {
                    m_timed_out = true;  // the owner stopped halfway
                    return std::nullopt;
                }
                Reply chunk = take_property();
                all.type = chunk.type;
                all.format = chunk.format;
                if (chunk.data.empty()) return all;
                if (over(all.data.size() + chunk.data.size())) return std::nullopt;  // a runaway owner
                all.data.insert(all.data.end(), chunk.data.begin(), chunk.data.end());
            }
        }
        if (over(reply.data.size())) return std::nullopt;
        return reply;
    }

    Window window() const { return m_win; }
    Atom incr() const { return m_incr; }
    // The last read ended because the owner did not answer (in time, or to the end).
    bool timed_out() const { return m_timed_out; }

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
    Reply take_property() { return take_property(m_prop); }
    Reply take_property(Atom prop) {
        int format = 0;
        unsigned long n = 0, after = 0;
        unsigned char* data = nullptr;
        Reply out;
        if (XGetWindowProperty(m_dpy, m_win, prop, 0, 0x7FFFFFFF / 4, True, AnyPropertyType, &out.type, &format, &n,
                               &after, &data) == Success &&
            data) {
            out.format = format == 32 || format == 16 ? format : 8;
            if (format == 32) {
                // Xlib hands 32-bit items over as longs.
                const auto* items = reinterpret_cast<const long*>(data);
                out.data.resize(n * 4);
                for (unsigned long i = 0; i < n; ++i) {
                    auto v = static_cast<std::uint32_t>(items[i]);
                    std::memcpy(out.data.data() + i * 4, &v, 4);
                }
            } else {
                out.data.assign(data, data + n * (format == 16 ? 2 : 1));
            }
            XFree(data);
        }
        return out;
    }

private:
    Display* m_dpy = nullptr;
    Window m_win = 0;
    Atom m_prop = None;
    Atom m_incr = None;
    bool m_timed_out = false;
};

// The first 32-bit item of a window property of this type (WM_CLIENT_LEADER, _NET_WM_PID).
std::optional<unsigned long> first_item(Display* dpy, Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual, &format, &n, &after, &data) == Success &&
        data && actual == type && format == 32 && n == 1)
        out = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return out;
}

// Whether the selection's owner window belongs to the program of `target` (a top-level): the
// same X client made both, or the owner, one of its ancestors or their client leader is the
// target or the target's leader, or they name the same process (_NET_WM_PID).
bool owned_by_program_of(Display* dpy, Window owner, Window target) {
    if (owner == None || target == None) return false;
    if (owner == target) return true;
    const unsigned long mask = x11::client_id_mask(dpy);
    if (mask != 0 && (owner & ~mask) == (target & ~mask)) return true;
    std::vector<Window> chain{owner};  // the owner and its ancestors below the root
    for (Window w = owner; chain.size() < 32;) {
        Window root = None, parent = None, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) break;
        if (children) XFree(children);
        if (parent == None || parent == root) break;
        if (parent == target) return true;
        chain.push_back(parent);
        w = parent;
    }
    const Atom leader = XInternAtom(dpy, "WM_CLIENT_LEADER", False);
    const Atom pid = XInternAtom(dpy, "_NET_WM_PID", False);
    const Window target_leader = first_item(dpy, target, leader, XA_WINDOW).value_or(target);
    std::optional<unsigned long> owner_pid;
    for (Window w : chain) {
        const auto l = first_item(dpy, w, leader, XA_WINDOW);
        if (l && (*l == target || *l == target_leader)) return true;
        if (!owner_pid) owner_pid = first_item(dpy, w, pid, XA_CARDINAL);
        if (!owner_pid && l) owner_pid = first_item(dpy, *l, pid, XA_CARDINAL);
    }
    const auto target_pid = first_item(dpy, target, pid, XA_CARDINAL);
    return owner_pid && target_pid && *owner_pid != 0 && *owner_pid == *target_pid;
}

// Requests that only name a protocol step or an action on the owner's side, never its data.
bool is_protocol_target(std::string_view name) {
    static constexpr std::string_view names[] = {"TARGETS",   "MULTIPLE",         "TIMESTAMP",      "SAVE_TARGETS",
                                                 "DELETE",    "INSERT_SELECTION", "INSERT_PROPERTY"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The user's text among the formats read: UTF-8 by name and type, else Latin-1 STRING.
std::optional<std::string> text_of(const std::vector<ClipboardTarget>& targets) {
    // Some owners answer every target with their one format (an image, say): take only text.
    for (std::string_view name : {"UTF8_STRING", "text/plain;charset=utf-8"})
        for (const auto& t : targets)
            if (t.target == name && t.type == name && t.format == 8 && t.made_from.empty())
                return std::string(t.data.begin(), t.data.end());
    for (const auto& t : targets)
        if (t.target == "STRING" && t.type == "STRING" && t.format == 8)
            return latin1_to_utf8(std::string_view(reinterpret_cast<const char*>(t.data.data()), t.data.size()));
    return std::nullopt;
}

// The image kept byte for byte among the formats: the one the others are made from, else the
// first that reads as an image.
const ClipboardTarget* image_source_of(const std::vector<ClipboardTarget>& targets) {
    for (const auto& t : targets)
        if (!t.made_from.empty())
            for (const auto& s : targets)
                if (s.target == t.made_from && s.made_from.empty()) return &s;
    for (const auto& t : targets)
        if (t.made_from.empty() && image_codec(t.target) && image_size(t.data)) return &t;
    return nullptr;
}

// Every format of a foreign owner, asked for all at once on a connection of the read's own. An
// owner answers requests in the order they came and before it learns that it lost the clipboard,
// so a copy may take the clipboard from it while it still encodes an image for us. Each image
// encoding is made on request, often slowly: one is read (PNG when offered), and the others that
// GdkPixbuf can write are kept as made from it, encoded again when someone asks for them. Before
// the copy only the answers' beginnings are waited for: a large text then comes in its chunks, and
// the image its owner encodes, while the popover is already open.
class FormatsRead final : public ClipboardRead {
public:
    static constexpr std::size_t max_targets = 64;
    static constexpr auto quick_limit = 1500ms;  // before the copy: a slow owner must not hold it up for long
    static constexpr auto stall_limit = 5s;      // afterwards: an owner that sends nothing for this long, once
                                                 // we listen, has stopped
    static constexpr auto overall_limit = 30s;

    // Sends the requests and waits until every quick one has been answered or begun to come.
    static Result<std::unique_ptr<FormatsRead>> begin(std::unique_ptr<SelectionReader> reader, Atom clipboard,
                                                       std::size_t max_bytes) {
        std::unique_ptr<FormatsRead> read{new FormatsRead(std::move(reader), clipboard, max_bytes)};
        if (auto started = read->start(); !started) return std::unexpected(started.error());
        return read;
    }

    ClipboardFormats arrived() override {
        drain();
        ClipboardFormats out;
        std::vector<ClipboardTarget> texts;
        for (const auto& r : m_requests) {
            if (r.state != State::done) continue;
            if (r.name == m_source) {
                if (auto size = image_size(r.reply.data)) {
                    out.image_width = size->width;
                    out.image_height = size->height;
                }
            } else if (r.name == "UTF8_STRING" || r.name == "text/plain;charset=utf-8" || r.name == "STRING") {
                texts.push_back({r.name, r.reply.type == r.target ? r.name : "", r.reply.format, r.reply.data, {}});
            }
        }
        out.text = text_of(texts);
        return out;
    }

    ClipboardFormats finish() override {
        // The owner's silence counts from here at the earliest: until now nobody listened, and an
        // image it still encodes has not been waited for at all.
        m_last_progress = std::max(m_last_progress, Clock::now());
        pump([&] { return settled(true); }, true);
        if (m_text_only) {
            ClipboardFormats out;
            Request& r = *std::find_if(m_requests.begin(), m_requests.end(), [](const Request& q) { return q.kept; });
            out.complete = (r.state == State::done || r.state == State::refused) && m_bytes[0] <= m_max_bytes;
            if (out.complete && r.state == State::done)
                out.text = text_of({{r.name, r.reply.type == r.target ? r.name : "", r.reply.format, std::move(r.reply.data), {}}});
            m_reader.reset();
            return out;
        }
        // A quick format begun but not ended, or past the cap: what came is not the owner's content.
        const bool complete = m_bytes[0] <= m_max_bytes &&
                              std::all_of(m_requests.begin(), m_requests.end(), [](const Request& r) {
                                  return r.derived || r.late || r.state == State::done || r.state == State::refused;
                              });
        if (!complete) {
            m_reader.reset();
            ClipboardFormats none;
            none.complete = false;
            return none;
        }
        std::vector<Atom> types;
        for (const auto& r : m_requests) types.push_back(r.state == State::done ? r.reply.type : None);
        const auto type_names = atom_names(types);
        std::optional<ImageSize> size;
        for (const auto& r : m_requests)
            if (r.state == State::done && r.name == m_source) size = image_size(r.reply.data);
        // In the owner's order.
        std::vector<std::size_t> order(m_requests.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return m_requests[a].order < m_requests[b].order; });
        ClipboardFormats out;
        for (std::size_t i : order) {
            auto& r = m_requests[i];
            if (r.derived) {
                const auto codec = image_codec(r.name);
                if (!size || !codec) continue;  // the image did not come, or is not one
                if (codec->max_side != 0 && (size->width > codec->max_side || size->height > codec->max_side)) continue;
                out.targets.push_back({r.name, r.name, 8, {}, m_source});
            } else if (r.state == State::done && !type_names[i].empty()) {
                out.targets.push_back({r.name, type_names[i], r.reply.format, std::move(r.reply.data), {}});
            }
        }
        out.text = text_of(out.targets);
        if (size) {
            out.image_width = size->width;
            out.image_height = size->height;
        }
        m_reader.reset();  // the owner may go on sending what came too late: to a window now gone
        return out;
    }

private:
    enum class State { waiting, incremental, done, refused };
    struct Request {
        std::string name;
        Atom target = None;
        Atom property = None;
        std::size_t order = 0;  // in the owner's list
        bool late = false;     // an image encoding: its answer may come after the copy
        bool derived = false;  // not asked for: made from the image read, when asked of us
        bool kept = false;     // the text kept alone
        std::size_t announced = 0;  // the size a chunked answer announced
        State state = State::waiting;
        SelectionReader::Reply reply;
    };

    FormatsRead(std::unique_ptr<SelectionReader> reader, Atom clipboard, std::size_t max_bytes)
        : m_reader{std::move(reader)}, m_clipboard{clipboard}, m_max_bytes{max_bytes}, m_begun{Clock::now()},
          m_last_progress{m_begun} {}

    Result<void> start() {
        Display* dpy = m_reader->dpy();
        // Its window's end tells that the owner has gone (a program that quit or crashed halfway).
        m_owner = XGetSelectionOwner(dpy, m_clipboard);
        if (m_owner != None) XSelectInput(dpy, m_owner, StructureNotifyMask);
        auto list = m_reader->read(m_clipboard, XInternAtom(dpy, "TARGETS", False), 64 * 1024);
        if (!list && m_reader->timed_out()) return make_error(ErrorCode::unavailable, "the clipboard's owner did not answer");
        if (!list) return make_error(ErrorCode::not_found, "the owner lists no formats");
        if (list->type != XA_ATOM || list->format != 32) return make_error(ErrorCode::not_found, "the owner lists no formats");
        std::vector<Atom> atoms;
        for (std::size_t i = 0; i + 4 <= list->data.size(); i += 4) {
            std::uint32_t v;
            std::memcpy(&v, list->data.data() + i, 4);
            if (v != None && std::find(atoms.begin(), atoms.end(), Atom{v}) == atoms.end()) atoms.push_back(v);
        }
        if (atoms.size() > max_targets) return make_error(ErrorCode::invalid_argument, "too many clipboard formats");
        const auto names = atom_names(atoms);
        // The image read whole: PNG when offered (lossless, with its alpha), else the first one
        // GdkPixbuf reads.
        for (std::size_t i = 0; i < atoms.size() && m_source.empty(); ++i)
            if (names[i] == "image/png") m_source = names[i];
        for (std::size_t i = 0; i < atoms.size() && m_source.empty(); ++i)
            if (image_codec(names[i])) m_source = names[i];
        for (std::size_t i = 0; i < atoms.size(); ++i) {
            if (names[i].empty() || is_protocol_target(names[i])) continue;
            const auto codec = image_codec(names[i]);
            Request r;
            r.name = names[i];
            r.target = atoms[i];
            r.order = i;
            r.late = codec.has_value();
            r.derived = codec && codec->writable && names[i] != m_source;
            m_requests.push_back(std::move(r));
        }
        if (m_requests.empty()) return make_error(ErrorCode::not_found, "the owner lists no formats");
        // Quick ones first: the owner answers in order, and the image it encodes last.
        std::stable_sort(m_requests.begin(), m_requests.end(),
                         [](const Request& a, const Request& b) { return !a.late && b.late; });
        std::vector<std::string> property_names;
        for (std::size_t i = 0; i < m_requests.size(); ++i) property_names.push_back("KORVANA_SEL_" + std::to_string(i));
        std::vector<char*> c_names;
        for (auto& n : property_names) c_names.push_back(n.data());
        std::vector<Atom> properties(c_names.size());
        if (!XInternAtoms(dpy, c_names.data(), static_cast<int>(c_names.size()), False, properties.data()))
            return make_error(ErrorCode::unavailable, "the X server did not answer");
        for (std::size_t i = 0; i < m_requests.size(); ++i) m_requests[i].property = properties[i];
        auto ask = [&](const Request& r) {
            XDeleteProperty(dpy, m_reader->window(), r.property);
            XConvertSelection(dpy, m_clipboard, r.target, r.property, m_reader->window(), CurrentTime);
        };
        // The text first: a large one is kept alone, as its owner would make it anew for each of
        // its other text formats (20 MB in six encodings took a GTK program 9 s). An owner that
        // has not begun to answer for its text in time is asked for nothing more: its text may
        // still come after the copy, and every further request would only hold it up.
        Request* text = text_request();
        if (text) {
            ask(*text);
            XSync(dpy, False);
            pump([&] { return text->state != State::waiting; }, false);
            const std::size_t size = text->state == State::incremental ? text->announced : text->reply.data.size();
            if ((text->state == State::waiting || size > large_text_bytes) && keep_text_alone()) return {};
        }
        for (const auto& r : m_requests)
            if (!r.derived && &r != text) ask(r);
        // Once the server has them, the owner has them ahead of any change of owner.
        XSync(dpy, False);
        pump([&] { return settled(false); }, false);
        if (m_bytes[0] + m_announced > m_max_bytes && !keep_text_alone())
            return make_error(ErrorCode::invalid_argument, "clipboard too large to keep");
        if (!settled(false) && m_last_progress == m_begun)
            return make_error(ErrorCode::unavailable, "the clipboard's owner did not answer");
        return {};
    }

    // Too much to keep every format: the text alone, up to the size of one read, which may still
    // come in its chunks after the copy. False when the owner offers no text.
    bool keep_text_alone() {
        Request* text = text_request();
        if (!text) return false;
        for (auto& r : m_requests) {
            if (&r == text) continue;
            r.state = State::refused;  // whatever it still sends is dropped
            r.reply = {};
            r.derived = false;
        }
        text->kept = true;
        m_text_only = true;
        m_max_bytes = max_text_bytes;
        m_bytes[0] = text->reply.data.size();
        m_bytes[1] = 0;
        return true;
    }

    // The request of the text kept when the text is kept alone; none without one.
    Request* text_request() {
        for (std::string_view name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING"})
            for (auto& r : m_requests)
                if (r.name == name && r.state != State::refused) return &r;
        return nullptr;
    }

    // Every request answered; before the copy, the quick ones answered or begun.
    bool settled(bool finishing) const {
        return std::all_of(m_requests.begin(), m_requests.end(), [&](const Request& r) {
            if (r.derived || (r.late && !finishing) || r.state == State::done || r.state == State::refused) return true;
            return !finishing && r.state == State::incremental;
        });
    }

    // Until done, or until the time runs out: before the copy its fixed limit, afterwards while the
    // owner keeps sending and is still there.
    template <typename Done>
    void pump(Done done, bool finishing) {
        if (!m_reader) return;
        XEvent ev;
        while (!done() && m_bytes[0] <= m_max_bytes) {
            if (m_owner_gone) {
                drain();  // what it sent before it went
                return;
            }
            const auto deadline = finishing ? std::min(m_last_progress + stall_limit, m_begun + overall_limit)
                                            : m_begun + quick_limit;
            if (!m_reader->wait_for(deadline, ev, [](const XEvent&) { return true; })) return;
            handle(ev);
        }
    }

    // The events already here, without waiting.
    void drain() {
        if (!m_reader) return;
        XSync(m_reader->dpy(), False);
        while (XPending(m_reader->dpy()) > 0) {
            XEvent ev;
            XNextEvent(m_reader->dpy(), &ev);
            handle(ev);
        }
    }

    void handle(const XEvent& ev) {
        if (ev.type == DestroyNotify && ev.xdestroywindow.window == m_owner) {
            m_owner_gone = true;
        } else if (ev.type == SelectionNotify && ev.xselection.requestor == m_reader->window()) {
            const Atom property = ev.xselection.property;
            for (auto& r : m_requests) {
                if (r.derived || r.state != State::waiting) continue;
                if (property == None ? r.target != ev.xselection.target : r.property != property) continue;
                m_last_progress = Clock::now();
                if (property == None) {
                    r.state = State::refused;
                    return;
                }
                r.reply = m_reader->take_property(r.property);
                if (r.reply.type == m_reader->incr()) {
                    // Large data comes in chunks; each deletion asks for the next one. The
                    // announcement holds at least the size to come.
                    if (!r.late && r.reply.format == 32 && r.reply.data.size() == 4) {
                        std::uint32_t size;
                        std::memcpy(&size, r.reply.data.data(), 4);
                        r.announced = size;
                        m_announced += size;
                    }
                    r.reply = {};
                    r.state = State::incremental;
                } else {
                    r.state = r.reply.type == None ? State::refused : State::done;
                    count(r, r.reply.data.size());
                }
                return;
            }
        } else if (ev.type == PropertyNotify && ev.xproperty.window == m_reader->window() &&
                   ev.xproperty.state == PropertyNewValue) {
            for (auto& r : m_requests) {
                if (r.state != State::incremental || r.property != ev.xproperty.atom) continue;
                m_last_progress = Clock::now();
                auto chunk = m_reader->take_property(r.property);
                r.reply.type = chunk.type;
                r.reply.format = chunk.format;
                if (chunk.data.empty()) {
                    r.state = r.reply.type == None ? State::refused : State::done;
                } else {
                    r.reply.data.insert(r.reply.data.end(), chunk.data.begin(), chunk.data.end());
                    count(r, chunk.data.size());
                }
                return;
            }
        }
    }

    // Past the cap, images are given up (the rest may still be kept); quick formats end the read.
    void count(Request& r, std::size_t n) {
        m_bytes[r.late] += n;
        if (!r.late || m_bytes[0] + m_bytes[1] <= m_max_bytes) return;
        for (auto& q : m_requests)
            if (q.late) {
                q.state = State::refused;
                q.reply = {};
            }
        m_bytes[1] = 0;
    }

    // The names of the atoms in one round trip; None and an atom the server does not know give "".
    std::vector<std::string> atom_names(const std::vector<Atom>& atoms) const {
        std::vector<std::string> out(atoms.size());
        std::vector<Atom> asked;
        for (Atom a : atoms)
            if (a != None) asked.push_back(a);
        if (asked.empty() || !m_reader) return out;
        std::vector<char*> names(asked.size(), nullptr);
        (void)XGetAtomNames(m_reader->dpy(), asked.data(), static_cast<int>(asked.size()), names.data());
        for (std::size_t i = 0, j = 0; i < atoms.size(); ++i) {
            if (atoms[i] == None) continue;
            if (names[j]) {
                out[i] = names[j];
                XFree(names[j]);
            }
            ++j;
        }
        return out;
    }

    std::unique_ptr<SelectionReader> m_reader;
    Atom m_clipboard;
    std::size_t m_max_bytes;
    Clock::time_point m_begun;
    Clock::time_point m_last_progress;  // the last answer or chunk of any request
    Window m_owner = None;
    bool m_owner_gone = false;
    bool m_text_only = false;  // past the cap: the text alone
    std::size_t m_announced = 0;  // sizes announced by the quick formats' chunked answers
    std::string m_source;  // the image encoding read whole
    std::vector<Request> m_requests;
    std::size_t m_bytes[2] = {0, 0};  // received of the quick formats, of the images
};

// Our own content, read back while we own the clipboard: nothing to wait for.
class OwnFormats final : public ClipboardRead {
public:
    explicit OwnFormats(ClipboardFormats f) : m_formats{std::move(f)} {}
    ClipboardFormats arrived() override {
        return {{}, m_formats.text, m_formats.image_width, m_formats.image_height, true};
    }
    ClipboardFormats finish() override { return std::move(m_formats); }

private:
    ClipboardFormats m_formats;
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
        m_thread = std::thread([this] {
            (void)image_codec("image/png");  // GdkPixbuf finds its formats once, before the first read needs them
            loop();
        });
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
        if (owns_now()) {
            std::lock_guard lock{m_mutex};
            if (m_owned && m_text) return *m_text;
            if (m_owned) return make_error(ErrorCode::not_found, "no text on the clipboard");
        }
        return read_text_of(a_clipboard);
    }
    Result<std::string> read_primary_text(std::uint64_t window) override {
        {
            SelectionReader r;
            if (!r.dpy()) return make_error(ErrorCode::unavailable, "no X display");
            const Window owner = XGetSelectionOwner(r.dpy(), XA_PRIMARY);
            if (owner == None) return make_error(ErrorCode::not_found, "nothing is highlighted");
            // Another program's highlight is not what the user selected in this window.
            if (!owned_by_program_of(r.dpy(), owner, static_cast<Window>(window)))
                return make_error(ErrorCode::not_found, "the highlight is another program's");
        }
        return read_text_of(XA_PRIMARY);
    }
    Result<ClipboardImage> read_image() override {
        if (owns_now()) {
            std::unique_lock lock{m_mutex};
            if (m_owned && m_image) return *m_image;
            std::vector<std::uint8_t> png;  // our formats' own, decoded only when asked
            for (const auto& t : m_targets)
                if (!m_text && t.target == "image/png" && t.made_from.empty()) png = t.data;
            const bool owned = m_owned;
            lock.unlock();
            if (auto img = png.empty() ? std::nullopt : decode_png(png)) return *img;
            if (owned) return make_error(ErrorCode::not_found, "no image on the clipboard");
        }
        SelectionReader r;
        if (!r.dpy()) return make_error(ErrorCode::unavailable, "no X display");
        auto got = r.read(a_clipboard, XInternAtom(r.dpy(), "image/png", False));
        if (!got || got->data.size() < 8 || std::memcmp(got->data.data(), "\x89PNG", 4) != 0)
            return make_error(ErrorCode::not_found, "no image on the clipboard");
        auto img = decode_png(got->data);
        if (!img) return make_error(ErrorCode::invalid_argument, "unreadable image on the clipboard");
        return *img;
    }
    Result<void> write_text(std::string_view text) override {
        return take_ownership(Content{std::string(text), std::nullopt, {}, {}, {}});
    }
    Result<void> write_image(const ClipboardImage& image) override {
        if (image.rgba.size() != std::size_t{image.width} * image.height * 4)
            return make_error(ErrorCode::invalid_argument, "image size does not match its pixels");
        auto png = encode_png(image);
        if (!png) return make_error(ErrorCode::internal, "could not encode the image");
        return take_ownership(Content{std::nullopt, image, std::move(*png), {}, {}});
    }
    std::uint64_t change_count() override { return m_count.load(); }

    Result<std::unique_ptr<ClipboardRead>> begin_read_targets(std::size_t max_bytes) override {
        auto r = std::make_unique<SelectionReader>();
        if (!r->dpy()) return make_error(ErrorCode::unavailable, "no X display");
        bool owned;
        {
            std::lock_guard lock{m_mutex};
            owned = m_owned;
        }
        if (owned && XGetSelectionOwner(r->dpy(), a_clipboard) == m_win) {
            std::lock_guard lock{m_mutex};
            if (m_owned && !m_targets.empty())
                return std::unique_ptr<ClipboardRead>(
                    new OwnFormats({m_targets, m_text, m_image_size.width, m_image_size.height}));
            if (m_owned) return make_error(ErrorCode::not_found, "no formats beyond text and image");
        }
        auto read = FormatsRead::begin(std::move(r), a_clipboard, max_bytes);
        if (!read) return std::unexpected(read.error());
        return std::unique_ptr<ClipboardRead>(std::move(*read));
    }
    Result<void> write_targets(const std::vector<ClipboardTarget>& targets) override {
        Content c;
        for (const auto& t : targets) {
            if (t.target.empty() || t.type.empty() || is_protocol_target(t.target) ||
                (t.format != 8 && t.format != 16 && t.format != 32) || t.data.size() % (t.format / 8) != 0)
                return make_error(ErrorCode::invalid_argument, "not a clipboard format we can offer");
            if (t.made_from.empty()) continue;
            // Made when asked for: from an image kept byte for byte, into a format GdkPixbuf writes.
            const auto codec = image_codec(t.target);
            const bool source = std::any_of(targets.begin(), targets.end(), [&](const ClipboardTarget& s) {
                return s.target == t.made_from && s.made_from.empty() && !s.data.empty();
            });
            if (!t.data.empty() || t.format != 8 || !codec || !codec->writable || !source)
                return make_error(ErrorCode::invalid_argument, "not a clipboard format we can make");
        }
        c.text = text_of(targets);
        if (const ClipboardTarget* image = image_source_of(targets))
            c.image_size = image_size(image->data).value_or(ImageSize{});
        c.targets = targets;
        return take_ownership(std::move(c));
    }
    std::uint64_t served_count() override { return m_served.load(); }

    bool owned_since_by_program_of(std::uint64_t since, std::uint64_t window) override {
        std::vector<Window> owners;
        {
            std::lock_guard lock{m_mutex};
            for (const auto& [count, owner] : m_owners)
                if (count > since && owner != None && owner != m_win &&
                    std::find(owners.begin(), owners.end(), owner) == owners.end())
                    owners.push_back(owner);
        }
        if (owners.empty()) return false;
        SelectionReader r;
        if (!r.dpy()) return false;
        return std::any_of(owners.begin(), owners.end(),
                           [&](Window o) { return owned_by_program_of(r.dpy(), o, static_cast<Window>(window)); });
    }

    Result<void> clear() override {
        SelectionReader r;
        if (!r.dpy()) return make_error(ErrorCode::unavailable, "no X display");
        std::unique_lock lock{m_mutex};
        const std::uint64_t before = m_count.load();
        lock.unlock();
        XSetSelectionOwner(r.dpy(), a_clipboard, None, CurrentTime);  // atoms are server-wide
        XSync(r.dpy(), False);
        if (XGetSelectionOwner(r.dpy(), a_clipboard) != None)
            return make_error(ErrorCode::denied, "could not empty the clipboard");
        // As with a write: once this returns, the counter counts the change.
        lock.lock();
        (void)m_cv.wait_for(lock, 500ms, [&] { return m_count.load() != before; });
        return {};
    }

private:
    // Our own content answers only while the server still names our window: the SelectionClear
    // of an owner that took it a moment ago may not have reached our thread yet.
    bool owns_now() {
        {
            std::lock_guard lock{m_mutex};
            if (!m_owned) return false;
        }
        SelectionReader r;
        return r.dpy() && XGetSelectionOwner(r.dpy(), a_clipboard) == m_win;  // atoms are server-wide
    }

    Result<std::string> read_text_of(Atom selection) {
        SelectionReader r;
        if (!r.dpy()) return make_error(ErrorCode::unavailable, "no X display");
        const Atom utf8 = XInternAtom(r.dpy(), "UTF8_STRING", False);
        const Atom plain = XInternAtom(r.dpy(), "text/plain;charset=utf-8", False);
        // Some owners answer every target with their one format (an image, say): take only text.
        for (Atom t : {utf8, plain}) {
            if (auto got = r.read(selection, t); got && got->type == t)
                return std::string(got->data.begin(), got->data.end());
            if (r.timed_out()) return make_error(ErrorCode::unavailable, "the owner did not answer");
        }
        if (auto got = r.read(selection, XA_STRING); got && got->type == XA_STRING)
            return latin1_to_utf8(std::string_view(reinterpret_cast<const char*>(got->data.data()), got->data.size()));
        if (r.timed_out()) return make_error(ErrorCode::unavailable, "the owner did not answer");
        return make_error(ErrorCode::not_found, "no text on the clipboard");
    }

    struct Content {
        std::optional<std::string> text;
        std::optional<ClipboardImage> image;
        std::vector<std::uint8_t> png;
        std::vector<ClipboardTarget> targets;  // when set, exactly these formats are offered
        ImageSize image_size;                  // of the image among the targets
    };

    Result<void> take_ownership(Content c) {
        std::unique_lock lock{m_mutex};
        const std::uint64_t id = ++m_last_write;
        m_pending = std::pair{id, std::move(c)};
        lock.unlock();
        wake();
        lock.lock();
        // Wait for the notification of our own ownership (not just any owner change), so that a
        // caller reading the counter right after the write already sees it counted. It comes in
        // milliseconds; a machine busy elsewhere may take seconds, and a write that did take the
        // clipboard must not be reported as failed (a paste would then send no keys).
        bool seen = m_cv.wait_for(lock, 5s, [&] { return m_confirmed >= id || m_failed >= id; });
        if (m_failed >= id && m_confirmed < id) return make_error(ErrorCode::denied, "could not take the clipboard");
        if (!seen) return make_error(ErrorCode::unavailable, "the X server did not confirm the clipboard write");
        return {};
    }

    void wake() {
        std::uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
    }

    struct Transfer {  // an INCR send in progress
        Atom type;
        int format;
        std::vector<std::uint8_t> data;
        std::size_t sent = 0;
    };

    void loop() {
        while (!m_stop) {
            std::optional<std::pair<std::uint64_t, Content>> pending;
            {
                std::lock_guard lock{m_mutex};
                pending.swap(m_pending);
            }
            if (pending) own(pending->first, std::move(pending->second));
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

    // Owner thread: the atoms live on this thread's connection.
    void own(std::uint64_t id, Content c) {
        m_offered.clear();
        for (const auto& t : c.targets)
            m_offered.push_back({XInternAtom(m_dpy, t.target.c_str(), False), XInternAtom(m_dpy, t.type.c_str(), False)});
        {
            std::lock_guard lock{m_mutex};
            m_text = std::move(c.text);
            m_image = std::move(c.image);
            m_png = std::move(c.png);
            m_targets = std::move(c.targets);
            m_image_size = c.image_size;
            m_owned = true;
            m_owning = id;
        }
        m_made.clear();
        (void)x11::take_error(m_dpy);
        XSetSelectionOwner(m_dpy, a_clipboard, m_win, CurrentTime);
        XSync(m_dpy, False);
        if (XGetSelectionOwner(m_dpy, a_clipboard) != m_win) {
            std::lock_guard lock{m_mutex};
            m_owned = false;
            m_failed = id;
            m_cv.notify_all();
        }
    }

    void handle(XEvent& ev) {
        if (ev.type == m_xfixes + XFixesSelectionNotify) {
            auto* n = reinterpret_cast<XFixesSelectionNotifyEvent*>(&ev);
            if (n->selection == a_clipboard) {
                std::lock_guard lock{m_mutex};
                const std::uint64_t count = m_count.fetch_add(1) + 1;
                m_owners.emplace_back(count, n->subtype == XFixesSetSelectionOwnerNotify ? n->owner : None);
                if (m_owners.size() > max_owners_kept) m_owners.pop_front();
                if (n->subtype == XFixesSetSelectionOwnerNotify && n->owner == m_win) m_confirmed = m_owning;
                m_cv.notify_all();
            }
        } else if (ev.type == SelectionClear && ev.xselectionclear.selection == a_clipboard) {
            std::lock_guard lock{m_mutex};
            m_owned = false;
            m_text.reset();
            m_image.reset();
            m_png.clear();
            m_targets.clear();
            m_image_size = {};
            m_made.clear();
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
        const ClipboardTarget* offered = nullptr;
        std::vector<ClipboardTarget> targets;
        bool owned;
        {
            std::lock_guard lock{m_mutex};
            owned = m_owned;
            if (!m_targets.empty()) {
                for (std::size_t i = 0; i < m_offered.size() && i < m_targets.size(); ++i)
                    if (m_offered[i].first == req.target && req.target != a_targets && req.target != a_timestamp) {
                        targets.push_back(m_targets[i]);
                        break;
                    }
                // A format made from the kept image needs that image's bytes, unless made before.
                if (!targets.empty() && !targets[0].made_from.empty() && !m_made.contains(targets[0].target))
                    for (const auto& t : m_targets)
                        if (t.target == targets[0].made_from && t.made_from.empty()) {
                            targets.push_back(t);
                            break;
                        }
                if (!targets.empty()) offered = &targets[0];
            } else {
                text = m_text;
                png = m_png;
            }
        }
        bool data = false;  // a fetch of the content, not of the protocol's answers
        bool incr = false;
        if (owned && req.selection == a_clipboard) {
            if (req.target == a_targets) {
                std::vector<Atom> list{a_targets, a_timestamp};
                if (!m_offered.empty()) {
                    for (const auto& [t, type] : m_offered)
                        if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
                } else {
                    if (text) list.insert(list.end(), {a_utf8, a_plain_utf8, a_plain, XA_STRING, a_text});
                    if (!png.empty()) list.push_back(a_png);
                }
                XChangeProperty(m_dpy, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(list.data()), static_cast<int>(list.size()));
                reply.property = property;
            } else if (req.target == a_timestamp) {
                long t = CurrentTime;
                XChangeProperty(m_dpy, req.requestor, property, XA_INTEGER, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(&t), 1);
                reply.property = property;
            } else if (offered && (offered->made_from.empty() || made(targets))) {
                Atom type = None;
                for (const auto& [t, ty] : m_offered)
                    if (t == req.target) {
                        type = ty;
                        break;
                    }
                std::vector<std::uint8_t> bytes =
                    offered->made_from.empty() ? std::move(targets[0].data) : m_made.at(offered->target);
                incr = send(req.requestor, property, type, offered->format, std::move(bytes));
                reply.property = property;
                data = true;
            } else if (text && (req.target == a_utf8 || req.target == a_text || req.target == a_plain_utf8 ||
                                req.target == a_plain)) {
                Atom type = req.target == a_text ? a_utf8 : req.target;
                incr = send(req.requestor, property, type, 8, std::vector<std::uint8_t>(text->begin(), text->end()));
                reply.property = property;
                data = true;
            } else if (text && req.target == XA_STRING) {
                auto l1 = utf8_to_latin1(*text);
                incr = send(req.requestor, property, XA_STRING, 8, std::vector<std::uint8_t>(l1.begin(), l1.end()));
                reply.property = property;
                data = true;
            } else if (!png.empty() && req.target == a_png) {
                incr = send(req.requestor, property, a_png, 8, std::move(png));
                reply.property = property;
                data = true;
            }
        }
        XSendEvent(m_dpy, req.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(m_dpy);
        if (data && !incr) m_served.fetch_add(1);  // an INCR send counts once its last chunk is out
    }

    // Owner thread: the format targets[0] made from the image targets[1] once, and kept while we
    // own the clipboard; false when the image cannot be made in it (the request is refused).
    bool made(const std::vector<ClipboardTarget>& targets) {
        const std::string& name = targets[0].target;
        if (m_made.contains(name)) return true;
        const auto codec = image_codec(name);
        if (!codec || targets.size() < 2) return false;
        auto bytes = reencode_image(targets[1].data, *codec);
        if (!bytes) return false;
        m_made.emplace(name, std::move(*bytes));
        return true;
    }

    std::size_t chunk_size() const {
        auto max = XExtendedMaxRequestSize(m_dpy);
        if (max == 0) max = XMaxRequestSize(m_dpy);
        return std::min<std::size_t>(static_cast<std::size_t>(max) * 4 - 1024, 256 * 1024);
    }

    // Writes items of `format` bits (32-bit items as 4 bytes each) into the property.
    void change_property(Window w, Atom property, Atom type, int format, const std::uint8_t* data, std::size_t bytes) {
        if (format == 32) {
            // Xlib takes 32-bit items as longs.
            std::vector<long> items(bytes / 4);
            for (std::size_t i = 0; i < items.size(); ++i) {
                std::uint32_t v;
                std::memcpy(&v, data + i * 4, 4);
                items[i] = static_cast<long>(v);
            }
            XChangeProperty(m_dpy, w, property, type, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(items.data()), static_cast<int>(items.size()));
        } else {
            XChangeProperty(m_dpy, w, property, type, format, PropModeReplace, data,
                            static_cast<int>(bytes / static_cast<std::size_t>(format / 8)));
        }
    }

    // True when the data goes out in INCR chunks.
    bool send(Window requestor, Atom property, Atom type, int format, std::vector<std::uint8_t> data) {
        if (data.size() <= chunk_size()) {
            change_property(requestor, property, type, format, data.data(), data.size());
            return false;
        }
        // INCR: announce the size, then one chunk per deletion of the property by the requestor.
        XSelectInput(m_dpy, requestor, PropertyChangeMask);
        long size = static_cast<long>(data.size());
        XChangeProperty(m_dpy, requestor, property, a_incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                        1);
        m_transfers[{requestor, property}] = Transfer{type, format, std::move(data), 0};
        return true;
    }

    void continue_transfer(Window w, Atom property) {
        auto it = m_transfers.find({w, property});
        if (it == m_transfers.end()) return;
        auto& t = it->second;
        const std::size_t unit = static_cast<std::size_t>(t.format / 8);
        std::size_t n = std::min(chunk_size() / unit * unit, t.data.size() - t.sent);
        change_property(w, property, t.type, t.format, t.data.data() + t.sent, n);
        XFlush(m_dpy);
        if (n == 0) {
            m_transfers.erase(it);  // the zero-length chunk ends it
            XSelectInput(m_dpy, w, NoEventMask);
            m_served.fetch_add(1);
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
    std::atomic<std::uint64_t> m_served{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<std::pair<std::uint64_t, Content>> m_pending;
    std::uint64_t m_last_write = 0;  // ids of take_ownership calls
    std::uint64_t m_owning = 0;      // the write our window owns the clipboard for
    std::uint64_t m_confirmed = 0;   // the last write whose own owner notification came back
    std::uint64_t m_failed = 0;      // the last write the server refused
    bool m_owned = false;
    std::optional<std::string> m_text;
    std::optional<ClipboardImage> m_image;
    std::vector<std::uint8_t> m_png;
    std::vector<ClipboardTarget> m_targets;
    ImageSize m_image_size;
    std::vector<std::pair<Atom, Atom>> m_offered;  // owner thread: target and type atoms of m_targets
    std::map<std::string, std::vector<std::uint8_t>> m_made;  // owner thread: formats made from the image
    std::map<std::pair<Window, Atom>, Transfer> m_transfers;  // owner thread only
    static constexpr std::size_t max_owners_kept = 32;
    std::deque<std::pair<std::uint64_t, Window>> m_owners;  // change count and its new owner, None when it went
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
