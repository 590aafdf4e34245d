#pragma once
// The parts of a portal capture that need no bus: where the first monitor
// lies in the portal's picture of the whole desktop, reading that part of the picture's file, and whether
// the file may be removed. Any thread.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "codec/png.hpp"
#include "platform/displays.hpp"

namespace kiru::portal {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Where `monitor` lies in a picture of the whole desktop that is picture_width × picture_height pixels.
// The picture spans the bounding box of `all` (the monitor among them) in desktop units; its pixels per unit
// are whatever its size says, for portals hand over the desktop at the largest scale of its outputs (and a
// desktop's coordinates are logical where an output is scaled). Edges are rounded to the nearest pixel and
// the rectangle is kept inside the picture. Fails when nothing of the monitor is in the picture.
Result<Rect> monitor_in_picture(const std::vector<platform::Monitor>& all, const platform::Monitor& monitor,
                                int picture_width, int picture_height);

struct ReadTimes {
    double decode_ms = 0;  // inflating and converting the rows
    double crop_ms = 0;    // copying the monitor's part, opaque
};

// Reads the PNG file at `path` (any colour type and depth) and puts the part of it that `rect_for` chooses
// for the picture's size into `into`, every pixel opaque. Rows below that part are not decoded.
Status read_cropped(const std::string& path, const std::function<Result<Rect>(int, int)>& rect_for,
                    codec::ScanlineImage& into, ReadTimes* times = nullptr);

// Whether a file the portal handed over lies where nothing of the user's is kept: the system's temporary
// folder ($TMPDIR, /tmp, /var/tmp) or $XDG_RUNTIME_DIR, symbolic links in its folder resolved. Never the
// document portal's folder inside the runtime folder: a file there is the user's own, exported. Empty
// strings for unset variables.
bool is_temporary_file(const std::string& path, const std::string& tmpdir, const std::string& runtime_dir);

// A file the portal named: whether it was written during this call (a regular file modified at or after
// `since`), and whether it may go once read. A temporary file may; so may a regular file of this user's,
// not a link, written during this call, outside the document portal's folder: the portal made it for this
// call alone (some desktops put it in the home folder or ~/Pictures, and never take it back). A file from
// before the call is an earlier picture the portal named again (a name made from the time in whole
// seconds): neither fresh nor the portal's to give up.
struct PortalFile {
    bool fresh = false;
    bool removable = false;
};
PortalFile examine_portal_file(const std::string& path, const std::string& tmpdir,
                               const std::string& runtime_dir, std::chrono::system_clock::time_point since);

}  // namespace kiru::portal
