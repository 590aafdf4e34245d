/*
 * Passes each log line to one replaceable function.
 */
#include "gateway/core/log.hpp"

#include <cstdio>

namespace kiru::gateway {

namespace {

void to_stderr(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
}

LogSink sink = to_stderr;

}  // namespace

void log_line(const std::string& line) {
    sink(line);
}

void set_log_sink(LogSink s) {
    // Null brings standard error back, so `sink` is never null when called.
    sink = s ? s : to_stderr;
}

}  // namespace kiru::gateway
