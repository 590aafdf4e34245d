#pragma once
// The format the pictures go to the model in, a choice of the settings file: its own header, so that what
// reads the settings needs nothing of the pictures' code.

namespace kiru::gateway {

// JPEG for opaque pictures (PNG for those that are not); PNG for all.
enum class PictureFormat { jpeg, png };

}  // namespace kiru::gateway
