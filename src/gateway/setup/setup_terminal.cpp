#include "gateway/setup/setup_terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glib.h>

#include "gateway/service/settings_file.hpp"

namespace kiru::gateway {

namespace {

// An answer longer than this is no answer to any question here, and is not held.
constexpr std::size_t max_line = 8192;

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// The signals that stop a job (Ctrl+Z, and a job in the background that reads or changes the terminal).
constexpr int stop_signals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// What the handlers need, in the forms a signal handler may touch.
struct termios saved_modes;
volatile sig_atomic_t echo_is_off = 0;  // by us, and saved_modes is what to put back
volatile sig_atomic_t want_quiet = 0;   // a key is being typed: no echo, whenever the terminal is ours
volatile sig_atomic_t resumed = 0;      // stopped and continued while a key was typed
volatile sig_atomic_t nothing_written = 1;
// The question being answered without echo, shown again after a stop.
char quiet_prompt[4096];
volatile sig_atomic_t quiet_prompt_size = 0;
struct sigaction previous[std::size(ending_signals)];
struct sigaction previous_stop[std::size(stop_signals)];

void write_bytes(const char* text, std::size_t left) noexcept {
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

void write_text(const char* text) noexcept {
    write_bytes(text, std::strlen(text));
}

// Echo off, where the input is this process's terminal and its job is in the foreground: a job in the
// background that changed the modes would change them under the shell. Async-signal-safe.
bool go_quiet() noexcept {
    if (!::isatty(STDIN_FILENO) || ::tcgetpgrp(STDIN_FILENO) != ::getpgrp()) return false;
    struct termios modes;
    if (::tcgetattr(STDIN_FILENO, &modes) != 0) return false;
    struct termios quiet = modes;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    // The handlers must see the saved modes before the echo goes.
    saved_modes = modes;
    echo_is_off = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
        echo_is_off = 0;
        return false;
    }
    return true;
}

void give_echo_back() noexcept {
    if (!echo_is_off) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_modes);
    echo_is_off = 0;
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

// As a program that reads a password does it: the terminal as it was while the job is stopped (a shell
// that keeps no modes of its jobs would otherwise be left without echo), the job stopped by the signal's
// own action, and once it is continued, the echo off again and the question asked again. The shell that
// continues it has put its own modes back, echo on, in between.
void on_stop_signal(int number) {
    const int saved_errno = errno;
    give_echo_back();
    struct sigaction standard {};
    struct sigaction mine {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(number, &standard, &mine);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    ::raise(number);
    // Blocked while its handler runs; let through now, it stops the process here until SIGCONT.
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
    ::sigaction(number, &mine, nullptr);
    if (want_quiet) {
        resumed = 1;
        // Continued in the background, it stops again at its next read, and asks once in the foreground.
        if (go_quiet()) write_bytes(quiet_prompt, static_cast<std::size_t>(quiet_prompt_size));
    }
    errno = saved_errno;
}

// Echo off for its lifetime, where the input is a terminal, and after every stop and continue; `prompt` is
// shown again after each.
class NoEcho {
  public:
    explicit NoEcho(std::string_view prompt) {
        if (!::isatty(STDIN_FILENO)) return;
        block_stops(SIG_BLOCK);
        const std::size_t size = std::min(prompt.size(), sizeof quiet_prompt);
        std::memcpy(quiet_prompt, prompt.data(), size);
        quiet_prompt_size = static_cast<sig_atomic_t>(size);
        resumed = 0;
        want_quiet = 1;
        go_quiet();
        block_stops(SIG_UNBLOCK);
        active_ = true;
    }
    ~NoEcho() {
        if (!active_) return;
        block_stops(SIG_BLOCK);
        want_quiet = 0;
        give_echo_back();
        block_stops(SIG_UNBLOCK);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

  private:
    // The state the stop handler reads changes whole, as far as this thread goes.
    static void block_stops(int how) {
        sigset_t set;
        sigemptyset(&set);
        for (int s : stop_signals) sigaddset(&set, s);
        ::pthread_sigmask(how, &set, nullptr);
    }
    bool active_ = false;
};

}  // namespace

Terminal::Terminal() {
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    for (int s : ending_signals) sigaddset(&action.sa_mask, s);
    for (std::size_t i = 0; i < std::size(ending_signals); ++i)
        ::sigaction(ending_signals[i], &action, &previous[i]);
    struct sigaction stop {};
    stop.sa_handler = on_stop_signal;
    stop.sa_flags = SA_RESTART;
    stop.sa_mask = action.sa_mask;
    for (int s : stop_signals) sigaddset(&stop.sa_mask, s);
    for (std::size_t i = 0; i < std::size(stop_signals); ++i)
        ::sigaction(stop_signals[i], &stop, &previous_stop[i]);
}

Terminal::~Terminal() {
    for (std::size_t i = 0; i < std::size(stop_signals); ++i)
        ::sigaction(stop_signals[i], &previous_stop[i], nullptr);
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

std::optional<std::string> Terminal::read_line(bool partial_counts) {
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
            // A last line without its end still counts (but for a key: Ctrl+D twice after half of one is
            // no key); after that, the input is over.
            if (pending_.empty() || overlong || !partial_counts) {
                pending_.clear();
                return std::nullopt;
            }
            std::string line = std::move(pending_);
            pending_.clear();
            return line;
        }
        char buffer[1024];
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (resumed) {
            // The terminal dropped what was typed before the stop (Ctrl+Z), and the question was asked
            // again: what had been read of it goes too.
            resumed = 0;
            pending_.clear();
            overlong = false;
        }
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
        NoEcho quiet(prompt);
        write_text(std::string(prompt).c_str());
        line = read_line(false);
    }
    // The Enter that ended it was not echoed either.
    write_text("\n");
    return line;
}

}  // namespace kiru::gateway
