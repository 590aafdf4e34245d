#pragma once
// The tray icon's image: the embedded PNG decoded to 32 x 32 RGBA. Any thread (GdkPixbuf only, no display).

#include <optional>
#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "codec/pixmap.hpp"
#include "support/glib/owned.hpp"

namespace kiru::gtk {

inline constexpr int tray_image_size = 32;
inline constexpr std::string_view tray_image_damaged = "иконка трея повреждена";

// Nothing when the bytes are not an image, or not one of 32 x 32 pixels.
std::optional<codec::RgbaImage> decode_tray_image(std::string_view png);

// The same, but an undecodable image ends the process with "иконка трея повреждена". The image that ships in
// the executable always decodes.
codec::RgbaImage tray_image_or_exit(std::string_view png);

glib::ObjectPtr<GdkPixbuf> to_pixbuf(const codec::RgbaImage& image);

}  // namespace kiru::gtk
