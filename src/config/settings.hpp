#pragma once
// The program's settings. All of them are compiled in; the program reads no configuration file, no
// environment variable of its own and no command-line argument.

#include <string_view>

#include "kiru_config.hpp"

namespace kiru::settings {

inline constexpr std::string_view product_name = "Kiru";
inline constexpr std::string_view version = "1.0.0";
inline constexpr std::string_view identifier = "com.kiru.desktop";
inline constexpr std::string_view description = "Kiru — легендарный помощник для собеседований";

// The AI service's base URL: scheme and host, no path, no trailing slash. Fixed at build time; by default the
// local gateway (kiru-gateway) on http://127.0.0.1:47615. Plain http:// is accepted only for a loopback host,
// and requests to loopback never go through a proxy.
inline constexpr std::string_view ai_base_url = config::ai_base_url;

inline constexpr std::string_view window_label = "main";
inline constexpr std::string_view window_title = "Kiru";
inline constexpr std::string_view start_page = "index.html";
inline constexpr int window_width = 340;
inline constexpr int window_height = 460;
inline constexpr int window_min_width = 280;
inline constexpr int window_min_height = 320;

// The custom scheme the page is served from: kiru://app/index.html. The bridge serves only this origin.
inline constexpr std::string_view asset_scheme = "kiru";
inline constexpr std::string_view asset_origin = "kiru://app";

// The tray icon's identifier, as notification areas and the XEmbed window name show it.
inline constexpr std::string_view tray_id = "kiru-tray";

inline constexpr std::string_view fatal_prefix = "error while running Kiru: ";

}  // namespace kiru::settings
