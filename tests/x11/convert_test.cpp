// The X11 reader's pixel conversion, on images laid out the ways a server may send them. No display needed.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/x11/screen_reader.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

struct Rgb {
    std::uint8_t r, g, b;
};

// Gives each position a predictable colour, with the casts wrapping at 256: at x = 7, y = 0 red is
// 259 - 256 = 3. Each channel has its own formula, so swapped channels or a misread row length
// show up as wrong values.
Rgb colour_at(int x, int y) {
    return {static_cast<std::uint8_t>(x * 37 + y), static_cast<std::uint8_t>(y * 91 + 5),
            static_cast<std::uint8_t>(x ^ (y * 3))};
}

// An image as the server would hand it over, with the padding byte set to junk and rows padded.
struct ServerImage {
    // Its data pointer refers to the vector below, so a copy of this struct would still point into
    // the original's bytes.
    XImage image{};
    std::vector<char> data;

    ServerImage(int width, int height, int bits_per_pixel, int byte_order, unsigned long red,
                unsigned long green, unsigned long blue, int row_padding) {
        image.width = width;
        image.height = height;
        image.format = ZPixmap;
        image.byte_order = byte_order;
        image.bitmap_unit = 32;
        image.bitmap_bit_order = byte_order;
        image.bitmap_pad = 32;
        image.depth = bits_per_pixel == 16 ? 16 : 24;
        image.bits_per_pixel = bits_per_pixel;
        // The padding makes a row longer than its pixels: five pixels of 32 bits with 8 bytes of
        // padding take 28 bytes, not 20. A reader that steps by width alone drifts from the second
        // row on.
        image.bytes_per_line = width * bits_per_pixel / 8 + row_padding;
        image.red_mask = red;
        image.green_mask = green;
        image.blue_mask = blue;
        data.assign(static_cast<std::size_t>(image.bytes_per_line) * height, '\x5a');
        image.data = data.data();
        // XInitImage sets up the pixel functions from the layout fields above, so it has to come
        // after them and before the first XPutPixel.
        EXPECT_TRUE(XInitImage(&image));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                Rgb c = colour_at(x, y);
                unsigned long pixel;
                if (bits_per_pixel == 16) {
                    // Keeps 5, 6 and 5 bits of the channels: a green of 96 becomes 96 >> 2 = 24,
                    // placed at bit 5.
                    pixel = static_cast<unsigned long>((c.r >> 3) << 11 | (c.g >> 2) << 5 | (c.b >> 3));
                } else {
                    // The high byte is the server's padding: anything at all.
                    pixel = static_cast<unsigned long>((x & 1) ? 0x00 : 0xff) << 24 |
                            static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 |
                            c.b;
                }
                // XPutPixel stores the value in the image's own byte order, so the same pixel
                // value serves both the LSB and MSB cases.
                XPutPixel(&image, x, y, pixel);
            }
        }
    }
};

TEST(X11Convert, EveryLayoutComesOutAsOpaqueRgba) {
    struct Case {
        const char* name;
        int bpp, order;
        unsigned long red, green, blue;
        bool exact;  // 16-bit colour keeps only the high bits
    };
    for (Case c : {Case{"BGRX, LSB first", 32, LSBFirst, 0xff0000, 0xff00, 0xff, true},
                   Case{"XRGB, MSB first", 32, MSBFirst, 0xff0000, 0xff00, 0xff, true},
                   Case{"RGB 565", 16, LSBFirst, 0xf800, 0x07e0, 0x001f, false}}) {
        // Widths around the four-pixel step of the fast path; padded rows.
        for (int width : {1, 3, 4, 5, 7, 33}) {
            // Names the layout and width in a failure, since the assertions below print just the
            // position.
            SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(width));
            ServerImage server(width, 3, c.bpp, c.order, c.red, c.green, c.blue, 8);
            kiru::codec::ScanlineImage out;
            ASSERT_TRUE(kiru::x11::ScreenReader::convert(server.image, out));
            ASSERT_EQ(out.width(), width);
            ASSERT_EQ(out.height(), 3);
            for (int y = 0; y < 3; ++y) {
                for (int x = 0; x < width; ++x) {
                    const std::uint8_t* p = out.row(y) + 4 * x;
                    Rgb want = colour_at(x, y);
                    if (c.exact) {
                        ASSERT_EQ(p[0], want.r) << x << "," << y;
                        ASSERT_EQ(p[1], want.g) << x << "," << y;
                        ASSERT_EQ(p[2], want.b) << x << "," << y;
                    } else {
                        // Dropping three low bits loses at most 7 and dropping two loses at most
                        // 3, so these tolerances cover the lost bits: 255 cut to five bits and
                        // shifted back is 248.
                        ASSERT_NEAR(p[0], want.r, 8) << x << "," << y;
                        ASSERT_NEAR(p[1], want.g, 4) << x << "," << y;
                        ASSERT_NEAR(p[2], want.b, 8) << x << "," << y;
                    }
                    // In the 32-bit layouts the padding byte is 0xff at even x and 0 at odd x, so
                    // an alpha copied from it would fail at x = 1.
                    ASSERT_EQ(p[3], 255) << x << "," << y;
                }
            }
        }
    }
}

}  // namespace
