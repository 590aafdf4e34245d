// A screen cast's frame in RGBA, and the restore token kept between runs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/portal/frame.hpp"

using kiru::codec::ScanlineImage;
using kiru::portal::copy_frame;
using kiru::portal::FrameFormat;

namespace {

// Checks the frame copy and the token store that a screen cast relies on. Hand-built buffers go
// through copy_frame, which must reorder six byte layouts into opaque RGBA and refuse sizes the
// buffer cannot hold. Token files go through write_token and read_token in a folder that
// TokenFolder makes before each test and removes after it, so no test sees another's file.
TEST(PortalFrame, EachLayoutComesOutRgbaAndOpaqueWhateverTheStride) {
    // One pixel whose bytes in memory are 10 20 30 40, in each layout, in rows padded to 12 bytes.
    struct Case {
        FrameFormat format;
        std::uint8_t r, g, b;
    };
    const Case cases[] = {
        {FrameFormat::bgrx, 30, 20, 10}, {FrameFormat::bgra, 30, 20, 10}, {FrameFormat::rgbx, 10, 20, 30},
        {FrameFormat::rgba, 10, 20, 30}, {FrameFormat::xrgb, 20, 30, 40}, {FrameFormat::argb, 20, 30, 40},
    };
    // Two pixels take 8 bytes, so each 12-byte row ends in 4 bytes of padding that stay 0xEE.
    const int width = 2, height = 2, stride = 12;
    std::vector<std::uint8_t> frame(stride * height, 0xEE);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c)
                frame[y * stride + x * 4 + c] = static_cast<std::uint8_t>(10 * (c + 1));
    for (const auto& c : cases) {
        ScanlineImage image;
        ASSERT_TRUE(copy_frame(frame.data(), frame.size(), stride, width, height, c.format, image));
        ASSERT_EQ(image.width(), width);
        ASSERT_EQ(image.height(), height);
        // Pixel (1, 1) of the image, which comes from bytes 16 to 19 of the frame: one stride of
        // 12, then one pixel of 4.
        const std::uint8_t* p = image.row(1) + 4;
        // Alpha must be 255 even for bgra and argb, whose own alpha bytes here are 40 and 10: it
        // is set, not copied.
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}), (std::vector<int>{c.r, c.g, c.b, 255}))
            << static_cast<int>(c.format);
    }
}

TEST(PortalFrame, AFrameItsBytesDoNotHoldIsRefused) {
    std::vector<std::uint8_t> frame(4 * 4 * 4);
    ScanlineImage image;
    EXPECT_TRUE(copy_frame(frame.data(), frame.size(), 16, 4, 4, FrameFormat::bgrx, image));
    // Four rows of 16 bytes need all 64; with 63 the last pixel is cut.
    EXPECT_FALSE(copy_frame(frame.data(), frame.size() - 1, 16, 4, 4, FrameFormat::bgrx, image));
    EXPECT_FALSE(
        copy_frame(frame.data(), frame.size(), 12, 4, 4, FrameFormat::bgrx, image));  // rows too short
    EXPECT_FALSE(copy_frame(frame.data(), frame.size(), -16, 4, 4, FrameFormat::bgrx, image));
    EXPECT_FALSE(copy_frame(nullptr, frame.size(), 16, 4, 4, FrameFormat::bgrx, image));
    EXPECT_FALSE(copy_frame(frame.data(), frame.size(), 16, 0, 4, FrameFormat::bgrx, image));
    // The last row needs only its own pixels, not a whole stride.
    EXPECT_TRUE(copy_frame(frame.data(), 16 * 3 + 8, 16, 2, 4, FrameFormat::bgrx, image));
}

struct TokenFolder : ::testing::Test {
    std::string dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char name[] = "/tmp/kiru-token-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }
    // Drops the file type bits so the result compares directly with 0600 or 0700; a path that
    // cannot be read gives 0, which matches neither.
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
};

TEST_F(TokenFolder, ATokenIsKeptPrivatelyReplacedAndRemoved) {
    // Neither state nor kiru exists yet, so write_token has to make the folders as well as the
    // file.
    const std::string path = dir + "/state/kiru/screencast-token";
    EXPECT_EQ(kiru::portal::read_token(path), std::nullopt);
    ASSERT_TRUE(kiru::portal::write_token(path, "a1b2-c3"));
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(dir + "/state/kiru"), 0700u);
    EXPECT_EQ(kiru::portal::read_token(path), "a1b2-c3");
    ASSERT_TRUE(kiru::portal::write_token(path, "d4e5"));
    EXPECT_EQ(kiru::portal::read_token(path), "d4e5");
    // The desktop gave none: the spent one goes.
    ASSERT_TRUE(kiru::portal::write_token(path, ""));
    EXPECT_EQ(kiru::portal::read_token(path), std::nullopt);
    // Removing a token that is already gone counts as success.
    EXPECT_TRUE(kiru::portal::write_token(path, ""));
}

TEST_F(TokenFolder, AFileOthersCouldHaveWrittenOrThatHoldsNoTokenIsNotOne) {
    const std::string path = dir + "/token";
    const std::pair<std::string, mode_t> cases[] = {
        {"shared\n", 0644},  {"", 0600}, {"two words\n", 0600}, {std::string(5000, 'x'), 0600},
        {"ctl\x01\n", 0600},
    };
    for (const auto& [text, mode] : cases) {
        std::ofstream(path, std::ios::trunc) << text;
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        EXPECT_EQ(kiru::portal::read_token(path), std::nullopt) << text.substr(0, 20) << " " << mode;
    }
    ASSERT_EQ(symlink(path.c_str(), (dir + "/link").c_str()), 0);
    std::ofstream(path, std::ios::trunc) << "good\n";
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    EXPECT_EQ(kiru::portal::read_token(path), "good");
    EXPECT_EQ(kiru::portal::read_token(dir + "/link"), std::nullopt);
    // Not waited on: opened for reading, a FIFO blocks until a writer comes.
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
    EXPECT_EQ(kiru::portal::read_token(dir + "/fifo"), std::nullopt);
}

}  // namespace
