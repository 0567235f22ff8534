/*
 * Turns encoded image bytes into a window's big and small icons and repeats this when the window's
 * scale changes. install_window_icon keeps a copy of the bytes with the signal connection, and
 * on_scale_changed hands that copy back to apply_window_icon. The record of the last pair is
 * shared by the whole process, not kept per window.
 */
#include "src/shell/window_icon.hpp"

#include <cmath>
#include <mutex>
#include <vector>

namespace quorvel::shell {
namespace {

// The icons last set on a window; they stay referenced while the window uses them.
std::mutex icons_mutex;
std::vector<GdkPixbuf*> icons;  // guarded by icons_mutex

GdkPixbuf* decode(const std::string& encoded) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GdkPixbuf* out = nullptr;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(encoded.data()), encoded.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        // The loader owns its pixbuf, so a reference of our own is needed to keep it past the
        // unref below.
        if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) out = g_object_ref(p);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return out;
}

void on_scale_changed(GObject* object, GParamSpec*, gpointer data) {
    apply_window_icon(GTK_WINDOW(object), *static_cast<std::string*>(data));
}

}  // namespace

IconSizes icon_sizes(int dpi) {
    if (dpi <= 0) dpi = 96;
    // At 192 dpi the bases 32 and 16 give 64 and 32; at 48 dpi they give 16 and 8, and the 8 is
    // raised to 16.
    auto at = [&](int base) { return std::max(16, static_cast<int>(std::lround(base * dpi / 96.0))); };
    return {at(32), at(16)};
}

void apply_window_icon(GtkWindow* window, const std::string& encoded_icon) {
    if (!window) return;
    GdkPixbuf* source = decode(encoded_icon);
    if (!source) return;
    // A scale factor of 1 stands for 96 dpi, so factor 2 asks for the sizes at 192.
    IconSizes sizes = icon_sizes(96 * gtk_widget_get_scale_factor(GTK_WIDGET(window)));
    GdkPixbuf* big = gdk_pixbuf_scale_simple(source, sizes.big, sizes.big, GDK_INTERP_HYPER);
    GdkPixbuf* small = gdk_pixbuf_scale_simple(source, sizes.small, sizes.small, GDK_INTERP_HYPER);
    g_object_unref(source);
    // Either scaling can fail alone; the other result is released and the window is left
    // untouched.
    if (!big || !small) {
        if (big) g_object_unref(big);
        if (small) g_object_unref(small);
        return;
    }
    GList* list = g_list_append(g_list_append(nullptr, big), small);
    gtk_window_set_icon_list(window, list);
    // Frees only the list nodes; the references to both pixbufs pass to the record below.
    g_list_free(list);
    // The new pair is set before the old one is released.
    std::lock_guard lock(icons_mutex);
    for (GdkPixbuf* old : icons) g_object_unref(old);
    icons = {big, small};
}

void install_window_icon(GtkWindow* window, std::string encoded_icon) {
    auto* data = new std::string(std::move(encoded_icon));
    apply_window_icon(window, *data);
    // The closure's notify deletes the copied bytes when the handler is disconnected, at the
    // latest with the window, so the handler can't see a freed string.
    g_signal_connect_data(window, "notify::scale-factor", G_CALLBACK(on_scale_changed), data,
                          [](gpointer d, GClosure*) { delete static_cast<std::string*>(d); }, GConnectFlags{});
}

std::size_t recorded_icon_count() {
    std::lock_guard lock(icons_mutex);
    return icons.size();
}

}  // namespace quorvel::shell
