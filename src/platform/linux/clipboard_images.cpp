/*
 * Answers which MIME types name image formats GdkPixbuf handles, how large an encoded image is,
 * and converts an image to another format. The format table is built on first use and shared by
 * later lookups. Encoded bytes go through a Loader, which reports the size by signal while it is
 * being fed. reencode_image asks image_size first, so the pixel limit is applied before its own
 * full decode begins.
 */
#include "platform/linux/clipboard_images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <map>

namespace korvana::platform {
namespace {

// Bounds what a foreign owner can make us allocate (as for its PNG).
constexpr std::uint64_t max_pixels = std::uint64_t{1} << 26;

// Built by the first call and never freed, so references into it hold until the process ends.
// Formats disabled in GdkPixbuf are left out. std::less<> lets a string_view be looked up without
// making a string.
const std::map<std::string, ImageCodec, std::less<>>& codecs() {
    static const auto* table = [] {
        auto* t = new std::map<std::string, ImageCodec, std::less<>>;
        GSList* formats = gdk_pixbuf_get_formats();
        for (GSList* l = formats; l; l = l->next) {
            auto* f = static_cast<GdkPixbufFormat*>(l->data);
            if (gdk_pixbuf_format_is_disabled(f)) continue;
            gchar* name = gdk_pixbuf_format_get_name(f);
            ImageCodec codec{name ? name : "", gdk_pixbuf_format_is_writable(f) != FALSE, 0};
            g_free(name);
            if (codec.name == "ico") codec.max_side = 256;  // its saver refuses anything larger
            gchar** types = gdk_pixbuf_format_get_mime_types(f);
            // emplace keeps the first entry, so a MIME type listed by two formats stays with the
            // earlier one.
            for (gchar** m = types; m && *m; ++m) t->emplace(*m, codec);
            g_strfreev(types);
        }
        // Frees the list cells alone; the formats in them belong to GdkPixbuf.
        g_slist_free(formats);
        return t;
    }();
    return *table;
}

// Owns one GdkPixbufLoader. GdkPixbuf wants a loader closed before its last reference goes, so the
// destructor closes one that was abandoned midway and drops the error that cut-off data would
// give.
struct Loader {
    Loader() : loader{gdk_pixbuf_loader_new()} {}
    ~Loader() {
        if (!closed) (void)gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;
    bool write(const std::uint8_t* data, std::size_t n) {
        GError* err = nullptr;
        const bool ok = gdk_pixbuf_loader_write(loader, data, n, &err) != FALSE;
        g_clear_error(&err);
        return ok;
    }
    bool close() {
        // Set before the call, so that a failed close is not repeated by the destructor.
        closed = true;
        GError* err = nullptr;
        const bool ok = gdk_pixbuf_loader_close(loader, &err) != FALSE;
        g_clear_error(&err);
        return ok;
    }
    GdkPixbufLoader* loader;
    bool closed = false;
};

// Runs inside write() or close(), on the caller's stack, so `out` may point to a local.
void on_size(GdkPixbufLoader*, gint width, gint height, gpointer out) {
    if (width > 0 && height > 0)
        *static_cast<std::optional<ImageSize>*>(out) =
            ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

std::optional<ImageCodec> image_codec(std::string_view target) {
    const auto& table = codecs();
    if (auto it = table.find(target); it != table.end()) return it->second;
    return std::nullopt;
}

std::optional<ImageSize> image_size(const std::vector<std::uint8_t>& encoded) {
    std::optional<ImageSize> size;
    Loader l;
    g_signal_connect(l.loader, "size-prepared", G_CALLBACK(on_size), &size);
    // The header comes first in most formats: stop feeding once it has been read.
    constexpr std::size_t chunk = 4096;
    for (std::size_t at = 0; at < encoded.size() && !size; at += chunk)
        if (!l.write(encoded.data() + at, std::min(chunk, encoded.size() - at))) return std::nullopt;
    if (!size) (void)l.close();  // formats read whole before they know their size
    // Widened first: 65536 x 65536 would wrap to 0 in 32 bits. 8192 x 8192 is exactly the limit
    // and passes.
    if (size && std::uint64_t{size->width} * size->height > max_pixels) return std::nullopt;
    return size;
}

std::optional<std::vector<std::uint8_t>> reencode_image(const std::vector<std::uint8_t>& encoded,
                                                        const ImageCodec& codec) {
    auto size = image_size(encoded);
    if (!size || !codec.writable) return std::nullopt;
    // With a max_side of 256, 256 x 256 passes and 257 x 10 does not.
    if (codec.max_side != 0 && (size->width > codec.max_side || size->height > codec.max_side)) return std::nullopt;
    Loader l;
    if (!l.write(encoded.data(), encoded.size()) || !l.close()) return std::nullopt;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(l.loader);  // the loader's
    if (!pixbuf) return std::nullopt;
    gchar* buffer = nullptr;
    gsize n = 0;
    GError* err = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &n, codec.name.c_str(), &err, nullptr)) {
        g_clear_error(&err);
        return std::nullopt;
    }
    std::vector<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(buffer), reinterpret_cast<std::uint8_t*>(buffer) + n);
    g_free(buffer);
    return out;
}

}  // namespace korvana::platform
