/*
 * Turns a captured 32-bit frame into RGBA rows and keeps a short token on disk between runs. The
 * pixel side checks the frame's geometry against its byte count before it reads a row, then
 * reorders channels through a table of offsets. The token side shares no state with it: the writer
 * publishes a private file by rename, and the reader turns every failure into no token.
 */
#include "platform/portal/frame.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

namespace kiru::portal {

namespace {

// A token is a short id; a file that holds more is not one of ours.
constexpr std::size_t max_token = 4096;

// Where red, green and blue sit in a pixel of each layout.
struct Order {
    int r, g, b;
};

// Byte offsets, not shifts: in bgrx red is the third byte, so r is 2; in xrgb the padding comes
// first and red is at 1.
Order order_of(FrameFormat format) {
    switch (format) {
        case FrameFormat::bgrx:
        case FrameFormat::bgra:
            return {2, 1, 0};
        case FrameFormat::rgbx:
        case FrameFormat::rgba:
            return {0, 1, 2};
        case FrameFormat::xrgb:
        case FrameFormat::argb:
            return {1, 2, 3};
    }
    return {2, 1, 0};
}

// Asks the open descriptor, not the path, so the answer is about the very file that is then read.
// Mode 0600 passes; 0640 does not, as 0640 & 077 leaves 040.
bool is_private_file(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

Status copy_frame(const std::uint8_t* data, std::size_t size, std::int32_t stride, int width, int height,
                  FrameFormat format, codec::ScanlineImage& into) {
    if (!data || width <= 0 || height <= 0) return make_error("the frame is empty");
    const std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
    // The sign is tested first: a negative stride cast to size_t would turn huge and pass.
    if (stride < 0 || static_cast<std::size_t>(stride) < row_bytes)
        return make_error("the frame's rows are shorter than its width");
    // The last row need not carry its padding: width 2, height 3 and stride 12 need 12 * 2 + 8 =
    // 32 bytes, not 36.
    const std::size_t needed =
        static_cast<std::size_t>(stride) * static_cast<std::size_t>(height - 1) + row_bytes;
    if (needed > size) return make_error("the frame holds fewer bytes than its size says");
    if (auto sized = into.reset(width, height); !sized) return sized;
    const Order o = order_of(format);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* from = data + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
        std::uint8_t* to = into.row(y);
        for (int x = 0; x < width; ++x, from += 4, to += 4) {
            to[0] = from[o.r];
            to[1] = from[o.g];
            to[2] = from[o.b];
            to[3] = 255;
        }
    }
    return Status::success();
}

std::optional<std::string> read_token(const std::string& path) {
    // Without waiting: opening a FIFO for reading blocks until a writer comes, for ever. What is not a
    // regular file is refused before anything is read from it.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    std::string token;
    if (is_private_file(fd)) {
        // One byte over the limit, so that a file too long shows itself by filling it and is
        // refused, not cut short.
        char buffer[max_token + 1];
        ssize_t n = 0;
        do {
            n = ::read(fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n > 0 && static_cast<std::size_t>(n) <= max_token)
            token.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    while (!token.empty() && (token.back() == '\n' || token.back() == ' ')) token.pop_back();
    // What goes back to the desktop is the id it gave: printable ASCII, nothing else.
    for (char c : token) {
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    }
    if (token.empty()) return std::nullopt;
    return token;
}

Status write_token(const std::string& path, const std::string& token) {
    if (token.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(std::strerror(errno));
        return Status::success();
    }
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) return make_error(std::strerror(errno));
    }
    // Beside the target, so the rename stays within one file system; g_mkstemp_full writes the
    // real name over the X's in place.
    std::string temp = path + ".XXXXXX";
    int fd = g_mkstemp_full(temp.data(), O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(std::strerror(errno));
    const std::string text = token + "\n";
    // Synced before the rename, so that the final name does not come to stand for data not yet on
    // disk.
    bool written =
        ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        // Kept because unlink may overwrite errno.
        const int saved = errno;
        ::unlink(temp.c_str());
        return make_error(std::strerror(saved));
    }
    return Status::success();
}

}  // namespace kiru::portal
