#include "gateway/setup_terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <glib.h>

#include "gateway/settings_file.hpp"

namespace kiru::gateway {

namespace {

// An answer longer than this is no answer to any question here, and is not held.
constexpr std::size_t max_line = 8192;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler needs, in the forms a signal handler may touch.
struct termios saved_modes;
volatile sig_atomic_t echo_is_off = 0;
volatile sig_atomic_t nothing_written = 1;
struct sigaction previous[std::size(ending_signals)];

void write_text(const char* text) noexcept {
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void on_ending_signal(int number) {
    const int saved_errno = errno;
    remove_settings_temporary();
    if (echo_is_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
    write_text(nothing_written ? "\nПрервано: настройки не записаны.\n" : "\n");
    // The signal's own action, so that whoever started setup sees it end by the signal.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(number, &standard, nullptr);
    ::raise(number);
    errno = saved_errno;
}

// Echo off for its lifetime, where the input is a terminal.
class NoEcho {
  public:
    NoEcho() {
        if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_modes) != 0) return;
        struct termios quiet = saved_modes;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
        // The handler must see the saved modes before the echo goes.
        echo_is_off = 1;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) echo_is_off = 0;
    }
    ~NoEcho() {
        if (!echo_is_off) return;
        ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
        echo_is_off = 0;
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;
};

}  // namespace

Terminal::Terminal() {
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    for (int s : ending_signals) sigaddset(&action.sa_mask, s);
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        ::sigaction(ending_signals[i], &action, &previous[i]);
}

Terminal::~Terminal() {
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        ::sigaction(ending_signals[i], &previous[i], nullptr);
}

void Terminal::say(std::string_view line) {
    std::string text(line);
    text += '\n';
    write_text(text.c_str());
}

void Terminal::settings_written() {
    nothing_written = 0;
}

std::optional<std::string> Terminal::read_line() {
    bool overlong = false;
    while (true) {
        if (auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.ends_with('\r')) line.pop_back();
            if (!overlong) return line;
            overlong = false;
            say("Слишком длинная строка; введите ещё раз:");
            continue;
        }
        if (pending_.size() > max_line) {
            pending_.clear();
            overlong = true;
        }
        if (ended_) {
            // A last line without its end still counts; after that, the input is over.
            if (pending_.empty() || overlong) return std::nullopt;
            std::string line = std::move(pending_);
            pending_.clear();
            return line;
        }
        char buffer[1024];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            continue;
        }
        pending_.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> Terminal::ask(std::string_view prompt) {
    write_text(std::string(prompt).c_str());
    return read_line();
}

std::optional<std::string> Terminal::ask_secret(std::string_view prompt) {
    std::optional<std::string> line;
    {
        // Off before the prompt shows: nothing typed after it is echoed.
        NoEcho quiet;
        write_text(std::string(prompt).c_str());
        line = read_line();
    }
    // The Enter that ended it was not echoed either.
    write_text("\n");
    return line;
}

}  // namespace kiru::gateway
