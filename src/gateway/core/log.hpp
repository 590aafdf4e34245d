#pragma once
// The gateway's log, as its logic writes it: one line at a time, to wherever the platform sends them.
// Until one says otherwise, standard error.

#include <string>

namespace kiru::gateway {

using LogSink = void (*)(const std::string& line);

// Writes `line` (without its newline) to the log. Loop thread.
void log_line(const std::string& line);
// Where the lines go from now on. Set once, before the logic starts.
void set_log_sink(LogSink sink);

}  // namespace kiru::gateway
