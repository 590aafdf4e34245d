/*
 * Cuts one monitor out of a PNG screenshot of the whole desktop, and judges whether the screenshot
 * file is new and may be deleted. read_cropped reads the header, asks its rect_for callback which
 * part is wanted at that size, and decodes into a caller's RGBA image; monitor_in_picture computes
 * such a part from the monitor layout. examine_portal_file combines the file's age, owner and
 * location, using is_temporary_file for the last. Locations are compared as resolved folders, so
 * links and ".." do not mislead the prefix test.
 */
#include "platform/portal/picture.hpp"

#include <spng.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/handle.hpp"

namespace kiru::portal {

namespace {

// The C library's own functions may not be named as template arguments: small wrappers.
void close_file(std::FILE* file) {
    std::fclose(file);
}
void free_memory(char* p) {
    std::free(p);
}

using SpngPtr = Handle<spng_ctx, spng_ctx_free>;
using FilePtr = Handle<std::FILE, close_file>;
using MallocPtr = Handle<char, free_memory>;

using Clock = std::chrono::steady_clock;
// Measured on the steady clock, so a change of the system time does not distort it.
double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A whole desktop is a few outputs side by side; anything wider or taller is not a screen.
constexpr std::uint32_t max_side = 32768;
// Interlaced pictures are decoded whole before the crop; no portal writes them, so a modest cap will do.
constexpr std::uint64_t max_interlaced_pixels = std::uint64_t{64} << 20;

Status read_failed(const std::string& path, const std::string& why) {
    return make_error("cannot read the screenshot " + path + ": " + why);
}

// The path of a real folder, or empty.
std::string resolved(const std::string& path) {
    // A relative path is refused, as it would depend on the working directory. realpath also fails
    // for a path that does not exist, which gives the same empty result.
    if (path.empty() || path[0] != '/') return {};
    MallocPtr real(realpath(path.c_str(), nullptr));
    return real ? std::string(real.get()) : std::string();
}

// Expects absolute paths without a trailing slash. The character after the prefix must be a slash:
// "/tmp/a" is inside "/tmp", "/tmpfoo" is not. An empty folder, meaning one that did not resolve,
// contains nothing.
bool inside(const std::string& dir, const std::string& folder) {
    if (folder.empty()) return false;
    if (folder == "/") return true;
    return dir == folder || (dir.size() > folder.size() && dir.compare(0, folder.size(), folder) == 0 &&
                             dir[folder.size()] == '/');
}

}  // namespace

// Scales the monitor's place in the bounding box of all monitors to the picture's pixels. Two
// 1920×1080 monitors side by side in a 5760×1620 picture give a factor of 3840 to 5760, or 1.5, so
// the right one becomes x 2880, y 0, 2880×1620.
Result<Rect> monitor_in_picture(const std::vector<platform::Monitor>& all, const platform::Monitor& monitor,
                                int picture_width, int picture_height) {
    // 64-bit: coordinates of a few outputs added up never overflow there.
    std::int64_t left = monitor.x, top = monitor.y;
    std::int64_t right = std::int64_t{monitor.x} + monitor.width;
    std::int64_t bottom = std::int64_t{monitor.y} + monitor.height;
    // The box starts as the monitor itself, so an empty list, or one without it, still works.
    for (const auto& m : all) {
        left = std::min<std::int64_t>(left, m.x);
        top = std::min<std::int64_t>(top, m.y);
        right = std::max<std::int64_t>(right, std::int64_t{m.x} + m.width);
        bottom = std::max<std::int64_t>(bottom, std::int64_t{m.y} + m.height);
    }
    // Also keeps the divisions below from dividing by zero.
    if (right <= left || bottom <= top || picture_width <= 0 || picture_height <= 0) {
        return make_error("the desktop's picture (" + std::to_string(picture_width) + "×" +
                          std::to_string(picture_height) + ") does not cover the monitor " + monitor.name);
    }
    const double fx = static_cast<double>(picture_width) / static_cast<double>(right - left);
    const double fy = static_cast<double>(picture_height) / static_cast<double>(bottom - top);
    // Edges are rounded, not widths, so neighbouring monitors meet at the same pixel with no gap
    // or overlap. Clamping keeps a rounded edge within the picture.
    auto edge = [](std::int64_t units, double factor, int limit) {
        double pixel = std::round(static_cast<double>(units) * factor);
        return static_cast<int>(std::clamp(pixel, 0.0, static_cast<double>(limit)));
    };
    const int x0 = edge(monitor.x - left, fx, picture_width);
    const int y0 = edge(monitor.y - top, fy, picture_height);
    // A negative size counts as zero, which makes both edges equal and is refused below.
    const int x1 = edge(std::int64_t{monitor.x} + std::max(monitor.width, 0) - left, fx, picture_width);
    const int y1 = edge(std::int64_t{monitor.y} + std::max(monitor.height, 0) - top, fy, picture_height);
    if (x1 <= x0 || y1 <= y0) {
        return make_error("the monitor " + monitor.name + " is not in the desktop's picture");
    }
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

Status read_cropped(const std::string& path, const std::function<Result<Rect>(int, int)>& rect_for,
                    codec::ScanlineImage& into, ReadTimes* times) {
    ReadTimes spent;
    auto start = Clock::now();
    // The e asks for close-on-exec, so child processes do not inherit the file.
    FilePtr file(std::fopen(path.c_str(), "rbe"));
    if (!file) return read_failed(path, std::strerror(errno));
    // Declared after the file, so it is destroyed first, while the stream it reads from is still
    // open.
    SpngPtr ctx(spng_ctx_new(0));
    if (!ctx) return read_failed(path, spng_strerror(SPNG_EMEM));
    // Set before the header is read, so a larger picture fails there; it also means the sizes fit
    // the int casts below.
    spng_set_image_limits(ctx.get(), max_side, max_side);
    // Text and other ancillary chunks are not needed; a huge one is refused rather than buffered.
    spng_set_chunk_limits(ctx.get(), std::size_t{1} << 20, std::size_t{16} << 20);
    if (int rc = spng_set_png_file(ctx.get(), file.get())) return read_failed(path, spng_strerror(rc));

    spng_ihdr ihdr{};
    if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return read_failed(path, spng_strerror(rc));
    auto rect = rect_for(static_cast<int>(ihdr.width), static_cast<int>(ihdr.height));
    if (!rect) return make_error(rect.error());
    // Summed in 64 bits, so that a large offset plus a size cannot wrap round and pass.
    if (rect->x < 0 || rect->y < 0 || rect->width <= 0 || rect->height <= 0 ||
        std::int64_t{rect->x} + rect->width > std::int64_t{ihdr.width} ||
        std::int64_t{rect->y} + rect->height > std::int64_t{ihdr.height}) {
        return make_error("the part to read lies outside the screenshot");
    }

    std::size_t row_bytes = 0;
    if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &row_bytes)) {
        return read_failed(path, spng_strerror(rc));
    }
    // The library gives the size of the whole image; divided by the height it is one row, 7680
    // bytes for a width of 1920.
    row_bytes /= ihdr.height;
    // Rows of an interlaced picture come back pass by pass, each row several times: those are decoded whole.
    const bool interlaced = ihdr.interlace_method != 0;
    if (interlaced && std::uint64_t{ihdr.width} * ihdr.height > max_interlaced_pixels) {
        return read_failed(path, "an interlaced picture this large is not read");
    }
    if (auto sized = into.reset(rect->width, rect->height); !sized) return sized;
    // A plain picture reuses one row, so memory does not grow with its height. An interlaced one
    // needs all rows, at most 256 MiB under the cap above.
    std::vector<std::uint8_t> rows(row_bytes * (interlaced ? ihdr.height : 1));

    auto copy_row = [&](const std::uint8_t* source, int y) {
        auto copy_start = Clock::now();
        std::uint8_t* out = into.row(y - rect->y);
        std::memcpy(out, source + std::size_t{4} * static_cast<std::size_t>(rect->x),
                    std::size_t{4} * static_cast<std::size_t>(rect->width));
        // The alpha is overwritten so that each pixel is opaque whatever the PNG holds.
        for (int i = 0; i < rect->width; ++i) out[4 * i + 3] = 255;
        spent.crop_ms += ms_since(copy_start);
    };

    // With no output buffer and the progressive flag this only prepares decoding; the loop below
    // fetches the rows.
    if (int rc = spng_decode_image(ctx.get(), nullptr, 0, SPNG_FMT_RGBA8, SPNG_DECODE_PROGRESSIVE)) {
        return read_failed(path, spng_strerror(rc));
    }
    const int last_row = rect->y + rect->height - 1;
    for (;;) {
        spng_row_info info{};
        int rc = spng_get_row_info(ctx.get(), &info);
        if (rc == SPNG_EOI) break;
        if (rc) return read_failed(path, spng_strerror(rc));
        const int y = static_cast<int>(info.row_num);
        std::uint8_t* target = rows.data() + (interlaced ? row_bytes * info.row_num : 0);
        rc = spng_decode_row(ctx.get(), target, row_bytes);
        // End of image comes together with the final row, whose data is valid, so it is not an
        // error and the row is copied before leaving the loop.
        if (rc && rc != SPNG_EOI) return read_failed(path, spng_strerror(rc));
        if (!interlaced && y >= rect->y && y <= last_row) copy_row(target, y);
        // Rows below the wanted part are not decoded: for y 100 and height 50 it stops after row
        // 149. Rows above it must still be decoded, as PNG data is one compressed stream.
        if (rc == SPNG_EOI || (!interlaced && y == last_row)) break;
    }
    if (interlaced) {
        for (int y = rect->y; y <= last_row; ++y)
            copy_row(rows.data() + row_bytes * static_cast<std::size_t>(y), y);
    }
    // Everything since the open except copying, the rect_for call included. The caller's times are
    // written only on success.
    spent.decode_ms = ms_since(start) - spent.crop_ms;
    if (times) *times = spent;
    return Status::success();
}

// Resolves only the folder, so the last part of the path may itself be a link or not exist.
bool is_temporary_file(const std::string& path, const std::string& tmpdir, const std::string& runtime_dir) {
    auto slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) return false;
    // The folder, resolved: "/tmp/../home/user/x.png" or a link out of /tmp does not count as temporary.
    const std::string dir = resolved(slash == 0 ? std::string("/") : path.substr(0, slash));
    if (dir.empty()) return false;
    const std::string runtime = resolved(runtime_dir);
    if (!runtime.empty() && runtime != "/") {
        // Tested before the runtime folder, which contains it: "/run/user/1000/doc/ab/x.png" would
        // otherwise count as temporary.
        if (inside(dir, runtime + "/doc")) return false;
        if (inside(dir, runtime)) return true;
    }
    for (const std::string& folder : {tmpdir, std::string("/tmp"), std::string("/var/tmp")}) {
        const std::string real = resolved(folder);
        if (real == "/") continue;  // a TMPDIR of "/" says nothing about what is temporary
        if (inside(dir, real)) return true;
    }
    return false;
}

PortalFile examine_portal_file(const std::string& path, const std::string& tmpdir,
                               const std::string& runtime_dir, std::chrono::system_clock::time_point since) {
    PortalFile file;
    struct stat st {};
    // lstat looks at a link itself and not its target, so a link is not a regular file and does
    // not count as fresh.
    if (path.empty() || path[0] != '/' || lstat(path.c_str(), &st) != 0) return file;
    const auto modified =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // File times come from the kernel's coarse clock, which may lag a tick behind the one read at the call.
    file.fresh = S_ISREG(st.st_mode) && modified + std::chrono::milliseconds(50) >= since;
    // In a temporary folder neither age nor owner matters for removal.
    if (is_temporary_file(path, tmpdir, runtime_dir)) {
        file.removable = true;
        return file;
    }
    auto slash = path.rfind('/');
    const std::string dir = resolved(slash == 0 ? std::string("/") : path.substr(0, slash));
    const std::string runtime = resolved(runtime_dir);
    if (dir.empty() || (!runtime.empty() && runtime != "/" && inside(dir, runtime + "/doc"))) return file;
    // Elsewhere, such as a pictures folder, only a file that is both new since the call and the
    // user's own may go, so older pictures are kept.
    file.removable = file.fresh && st.st_uid == geteuid();
    return file;
}

}  // namespace kiru::portal
