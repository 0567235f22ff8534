#pragma once
// The "fenster-symbol" plugin: sets a window's big and small icons from the
// program's embedded icon at the pixel sizes of the window's current scale, and
// again whenever the scale changes. UI thread only.

#include <gtk/gtk.h>

#include <string>

namespace quorvel::shell {

struct IconSizes {
    int big = 0;
    int small = 0;
    friend bool operator==(const IconSizes&, const IconSizes&) = default;
};

// Sizes for a window at `dpi` (0 means 96): 32 and 16 pixels at 96 dpi, scaled,
// each raised to 16 when smaller.
IconSizes icon_sizes(int dpi);

// Decodes `encoded_icon`, sets the big and then the small icon on `window` and
// records the pair, releasing the pair set before. A failure leaves the window's
// icons and the record as they were.
void apply_window_icon(GtkWindow* window, const std::string& encoded_icon);

// The window-ready hook: applies the icon now and on every scale change.
void install_window_icon(GtkWindow* window, std::string encoded_icon);

// How many icons the process-wide record holds (0 or 2).
std::size_t recorded_icon_count();

}  // namespace quorvel::shell
