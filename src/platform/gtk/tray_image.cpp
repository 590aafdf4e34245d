/*
 * Converts between PNG bytes, an unpadded RGBA buffer and a GdkPixbuf. Decoding accepts one shape,
 * 32 x 32 with 8-bit RGB samples, and answers anything else with an empty optional, which
 * tray_image_or_exit turns into the end of the process. Both directions copy row by row, because a
 * pixbuf may pad its rows while RgbaImage does not.
 */
#include "platform/gtk/tray_image.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kiru::gtk {

std::optional<codec::RgbaImage> decode_tray_image(std::string_view png) {
    auto loader = glib::adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return std::nullopt;
    gboolean written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                               png.size(), nullptr);
    // Closing is needed even after a failed write, and tells whether the image was complete.
    gboolean closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
    if (!written || !closed) return std::nullopt;
    // Borrowed from the loader, so it must not be used after loader is released.
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!decoded || gdk_pixbuf_get_width(decoded) != tray_image_size ||
        gdk_pixbuf_get_height(decoded) != tray_image_size || gdk_pixbuf_get_bits_per_sample(decoded) != 8 ||
        gdk_pixbuf_get_colorspace(decoded) != GDK_COLORSPACE_RGB) {
        return std::nullopt;
    }
    // An image without an alpha channel is fully opaque.
    auto rgba = glib::adopt(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!rgba) return std::nullopt;

    codec::RgbaImage image{tray_image_size, tray_image_size, {}};
    // 32 * 32 * 4 = 4096 bytes. Row 1 starts at byte 128 here, but at byte stride in the pixbuf.
    image.pixels.resize(static_cast<std::size_t>(tray_image_size) * tray_image_size * 4);
    const guchar* src = gdk_pixbuf_read_pixels(rgba.get());
    const int stride = gdk_pixbuf_get_rowstride(rgba.get());
    const std::size_t row_bytes = static_cast<std::size_t>(tray_image_size) * 4;
    for (int y = 0; y < tray_image_size; ++y) {
        std::memcpy(image.pixels.data() + y * row_bytes, src + static_cast<std::ptrdiff_t>(y) * stride,
                    row_bytes);
    }
    return image;
}

codec::RgbaImage tray_image_or_exit(std::string_view png) {
    auto image = decode_tray_image(png);
    if (!image) {
        // The text is a string_view, so its length is passed along instead of relying on a
        // terminator.
        std::fprintf(stderr, "%.*s\n", static_cast<int>(tray_image_damaged.size()),
                     tray_image_damaged.data());
        std::fflush(stderr);
        std::exit(1);
    }
    return std::move(*image);
}

// The caller must supply width * height * 4 bytes in image.pixels. The result is null when the
// pixbuf cannot be allocated.
glib::ObjectPtr<GdkPixbuf> to_pixbuf(const codec::RgbaImage& image) {
    auto pixbuf = glib::adopt(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height));
    if (!pixbuf) return pixbuf;
    guchar* dst = gdk_pixbuf_get_pixels(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4;
    for (int y = 0; y < image.height; ++y) {
        std::memcpy(dst + static_cast<std::ptrdiff_t>(y) * stride, image.pixels.data() + y * row_bytes,
                    row_bytes);
    }
    return pixbuf;
}

}  // namespace kiru::gtk
