#pragma once
// The program's settings. All of them are compiled in; the program reads no configuration file, no
// environment variable of its own (only conventional ones: the proxy variables, XDG_RUNTIME_DIR for the
// gateway's socket) and no command-line argument but a desktop action's (`kiru --shot`).

#include <string>
#include <string_view>

#include "kiru_config.hpp"

namespace kiru::settings {

inline constexpr std::string_view product_name = "Kiru";
inline constexpr std::string_view version = "1.0.0";
inline constexpr std::string_view identifier = "com.kiru.desktop";
inline constexpr std::string_view description = "Kiru — легендарный помощник для собеседований";

// The AI service's base URL: scheme and host, no path, no trailing slash. Fixed at build time. Plain http://
// is accepted only for a loopback host, and requests to loopback never go through a proxy. Empty (the
// default): the user's own kiru-gateway, reached through its per-user Unix socket
// (support/posix/gateway_socket.hpp) and never through a proxy, with the requests addressed to
// http://localhost as its protocol has them. A TCP port on loopback is open to every user of the machine,
// and the gateway spends its user's key and reads their chats.
inline constexpr std::string_view ai_base_url = config::ai_base_url;
inline constexpr bool ai_through_gateway_socket = ai_base_url.empty();

// The one address the relay posts to.
inline std::string ai_chat_endpoint() {
    return std::string(ai_through_gateway_socket ? "http://localhost" : ai_base_url) + "/api/chat";
}

// Where the listening's speech turns are transcribed: the gateway's side of the same service.
inline std::string ai_transcribe_endpoint() {
    return std::string(ai_through_gateway_socket ? "http://localhost" : ai_base_url) + "/api/transcribe";
}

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
