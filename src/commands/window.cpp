#include "commands/window.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "config/settings.hpp"

namespace kiru::commands {

Status toggle_window(platform::Shell& shell, Focus focus) {
    platform::Window* window = shell.find_window(settings::window_label);
    if (!window) return make_error("window `" + std::string(settings::window_label) + "` not found");
    auto visible = window->is_visible();
    if (!visible) return make_error(visible.error());
    if (*visible) {
        // With no notification area to show the tray icon nothing could bring the window back.
        if (const platform::TrayHost* host = shell.tray_host(); host && !host->present()) {
            return make_error("Нельзя скрыть окно: значок в трее недоступен");
        }
        return window->hide();
    }
    if (auto shown = focus == Focus::take ? window->show() : window->show_unfocused(); !shown) return shown;
    // Failures of these two do not undo a window that is already back on screen.
    (void)window->set_keep_above(true);
    if (focus == Focus::take) (void)window->focus();
    return Status::success();
}

void quit_app(platform::Shell& shell) {
    if (!shell.request_exit(0)) shell.exit_now(0);
}

bool is_openable_url(const std::string& url) {
    auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string scheme = url.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char& c : scheme) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
        c = static_cast<char>(std::tolower(u));
    }
    static constexpr std::array<std::string_view, 4> allowed{"http", "https", "mailto", "tel"};
    return std::find(allowed.begin(), allowed.end(), scheme) != allowed.end();
}

bool has_control_characters(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) return true;
        // U+0080 to U+009F, as UTF-8.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
            static_cast<unsigned char>(text[i + 1]) >= 0x80)
            return true;
    }
    return false;
}

Status open_external(platform::Opener& opener, const std::string& url) {
    // The opener takes a C string: a U+0000 would cut the URL short and open something else than was
    // asked, and no other control character belongs in a URL either.
    if (has_control_characters(url)) return make_error("refused to open a link holding control characters");
    if (!is_openable_url(url)) {
        return make_error("refused to open `" + url +
                          "`: only http, https, mailto and tel links can be opened");
    }
    return opener.open_uri(url);
}

}  // namespace kiru::commands
