// A GTK application holding the clipboard the way GTK programs do, for the clipboard tests and the
// open-time probe. GTK serves every format on request: an image is encoded anew for each one asked.
//
//   korvana_clipboard_owner image WIDTH HEIGHT [MS]
//                                                an image (gtk_clipboard_set_image); with MS, each
//                                                encoding begins that many milliseconds late
//   korvana_clipboard_owner html                 HTML beside its plain text
//   korvana_clipboard_owner uris                 two copied files: URI list, file-manager list, text
//   korvana_clipboard_owner text CHARS           that many characters of plain text
//
// Prints "owned" each time it has taken the clipboard, "served TARGET" for each format it was asked
// for and answered, and "lost" when another application takes it. Commands on standard input, one
// a line: "own" takes the clipboard again; "quit".
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char* html_markup = "<meta charset=\"utf-8\"><p>Gr\xC3\xBC\xC3\x9F" "e aus <b>K\xC3\xB6ln</b></p>";
static const char* html_text = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";
static const char* uri_list = "file:///home/u/a%20b.txt\r\nfile:///home/u/c.png\r\n";
static const char* copied_files = "copy\nfile:///home/u/a%20b.txt\nfile:///home/u/c.png";
static const char* uri_text = "/home/u/a b.txt\n/home/u/c.png";

static const char* mode;
static GdkPixbuf* image;
static int image_delay_ms;
static char* text;

static void say(const char* line) {
    printf("%s\n", line);
    fflush(stdout);
}

// Gradients with a translucent band: a screenshot-like picture whose alpha matters.
static GdkPixbuf* make_image(int w, int h) {
    GdkPixbuf* p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
    guchar* px = gdk_pixbuf_get_pixels(p);
    const int stride = gdk_pixbuf_get_rowstride(p);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            guchar* q = px + y * stride + x * 4;
            q[0] = (guchar)(x * 255 / w);
            q[1] = (guchar)(y * 255 / h);
            q[2] = (guchar)((x ^ y) & 0xff);
            q[3] = y > h / 3 && y < h / 3 + 40 ? 128 : 255;
        }
    return p;
}

static void served(GtkSelectionData* data) {
    if (gtk_selection_data_get_length(data) < 0) return;
    gchar* name = gdk_atom_name(gtk_selection_data_get_target(data));
    printf("served %s\n", name);
    fflush(stdout);
    g_free(name);
}

static void get_data(GtkClipboard* cb, GtkSelectionData* data, guint info, gpointer user) {
    (void)cb;
    (void)user;
    if (image) {
        if (image_delay_ms > 0) g_usleep((gulong)image_delay_ms * 1000);  // a slow encoder: busy meanwhile
        // As gtk_clipboard_set_image does: encoded anew in the format asked for.
        gtk_selection_data_set_pixbuf(data, image);
        served(data);
        return;
    }
    const char* raw = NULL;
    if (info == 1) raw = strcmp(mode, "html") == 0 ? html_markup : uri_list;
    if (info == 2) raw = copied_files;
    if (raw)
        gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, (const guchar*)raw, (gint)strlen(raw));
    else if (text)
        gtk_selection_data_set_text(data, text, -1);
    else
        gtk_selection_data_set_text(data, strcmp(mode, "html") == 0 ? html_text : uri_text, -1);
    served(data);
}

static gboolean taking;

// GTK's word that the content is no longer ours: another application took the clipboard (or we
// are putting it there again).
static void clear_data(GtkClipboard* cb, gpointer user) {
    (void)cb;
    (void)user;
    if (!taking) say("lost");
}

static void own(void) {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    // The formats gtk_clipboard_set_image and gtk_clipboard_set_text offer, in their order.
    GtkTargetList* list = gtk_target_list_new(NULL, 0);
    if (image) {
        gtk_target_list_add_image_targets(list, 0, TRUE);
    } else if (text) {
        gtk_target_list_add_text_targets(list, 0);
    } else {
        if (strcmp(mode, "html") == 0) {
            gtk_target_list_add(list, gdk_atom_intern_static_string("text/html"), 0, 1);
        } else {
            gtk_target_list_add(list, gdk_atom_intern_static_string("text/uri-list"), 0, 1);
            gtk_target_list_add(list, gdk_atom_intern_static_string("x-special/gnome-copied-files"), 0, 2);
        }
        gtk_target_list_add_text_targets(list, 0);
    }
    gint n = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
    taking = TRUE;
    const gboolean owned = gtk_clipboard_set_with_data(cb, entries, (guint)n, get_data, clear_data, NULL);
    taking = FALSE;
    gtk_target_table_free(entries, n);
    gtk_target_list_unref(list);
    if (image || text) gtk_clipboard_set_can_store(cb, NULL, 0);
    gdk_display_flush(gdk_display_get_default());
    say(owned ? "owned" : "not owned");
}

static gboolean on_input(GIOChannel* ch, GIOCondition cond, gpointer user) {
    (void)cond;
    (void)user;
    gchar* line = NULL;
    if (g_io_channel_read_line(ch, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
        gtk_main_quit();
        return FALSE;
    }
    if (strncmp(line, "own", 3) == 0) own();
    if (strncmp(line, "quit", 4) == 0) gtk_main_quit();
    g_free(line);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    mode = argv[1];
    if (strcmp(mode, "image") == 0 && (argc == 4 || argc == 5)) {
        image = make_image(atoi(argv[2]), atoi(argv[3]));
        if (argc == 5) image_delay_ms = atoi(argv[4]);
    } else if (strcmp(mode, "text") == 0 && argc == 3) {
        const int n = atoi(argv[2]);
        GString* s = g_string_new(NULL);
        for (int i = 0; i < n; ++i) g_string_append_c(s, (char)('a' + i % 26));
        text = g_string_free(s, FALSE);
    } else if (strcmp(mode, "html") != 0 && strcmp(mode, "uris") != 0) {
        return 2;
    }
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_input, NULL);
    own();
    gtk_main();
    return 0;
}
