#pragma once
// The terminal of `kiru-gateway setup`: questions on standard output, answers from standard input a line at
// a time, a key read without echo. The signals that end the process (Ctrl+C, a terminal that goes away,
// SIGTERM, SIGQUIT) put the terminal back as it was, take a settings file being written with them
// (settings_file.hpp), and then end the process as they would have; those that stop it (Ctrl+Z) put the
// terminal back while it is stopped. Main thread.

#include <optional>
#include <string>
#include <string_view>

namespace kiru::gateway {

class Terminal {
  public:
    Terminal();   // installs the signal handlers
    ~Terminal();  // and gives the signals back their own
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // One line, with its end.
    void say(std::string_view line);
    // The answer without its line end; nothing when the input has ended (Ctrl+D).
    std::optional<std::string> ask(std::string_view prompt);
    // The same, typed without echo where the input is a terminal: the text never shows, neither after the
    // job is stopped (Ctrl+Z) and continued, when the prompt shows again. A line the input ends without its
    // end (Ctrl+D twice) is no answer.
    std::optional<std::string> ask_secret(std::string_view prompt);
    // What an interruption says from now on: that nothing has been written yet, or nothing (after the
    // settings file has been replaced).
    void settings_written();
    // Whether the input has ended (Ctrl+D, or a pipe at its end): no question can be answered any more.
    bool input_ended() const { return ended_ && pending_.empty(); }

  private:
    // A last line without its end counts when the input ends, unless not `partial_counts`.
    std::optional<std::string> read_line(bool partial_counts = true);

    std::string pending_;  // bytes read past the end of the last line
    bool ended_ = false;
};

}  // namespace kiru::gateway
