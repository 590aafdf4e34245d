#pragma once
// The parts of a screen-cast capture that need neither the bus nor PipeWire: a video frame's pixels in
// RGBA, and the restore token that lets the desktop skip its question. Pure functions and plain files, any
// thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "codec/png.hpp"

namespace kiru::portal {

// The 32-bit layouts a compositor's screen cast offers, named as PipeWire names them: the byte order in
// memory, x a byte that means nothing.
enum class FrameFormat { bgrx, bgra, rgbx, rgba, xrgb, argb };

// Copies a width × height frame whose rows are `stride` bytes apart (within `size` bytes from `data`) into
// `into` as RGBA, every pixel opaque: the fourth byte of a screen is padding or a compositor's leftover, not
// coverage. Fails on a frame its bytes do not hold.
Status copy_frame(const std::uint8_t* data, std::size_t size, std::int32_t stride, int width, int height,
                  FrameFormat format, codec::ScanlineImage& into);

// The restore token kept at `path`: what the desktop gave for the monitor the user chose, so that it need not
// ask again. Nothing for a file that is missing, unreadable, not the user's own, readable by others, or holds
// no token.
std::optional<std::string> read_token(const std::string& path);
// Replaces the token at `path` in one step (a new file of mode 0600 beside it, then renamed; the folder made
// 0700 where missing); an empty token removes the file: the desktop gave none, and the old one is spent.
Status write_token(const std::string& path, const std::string& token);

}  // namespace kiru::portal
