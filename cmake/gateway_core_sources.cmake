# The gateway's core: what it does with a question (a request's life, the model's side, translation,
# pictures, the settings' text, the set-up's looking, lists, check and panel), free of GLib and of the system, over the Loop and the HttpFetch it is handed. Named once here for the build and for the portable check (tests/portable), which
# compiles it for Windows. Paths under src/.
set(KIRU_GATEWAY_CORE_SOURCES
  gateway/core/log.cpp
  gateway/exchange/exchange.cpp
  gateway/pictures/image_profile.cpp
  gateway/pictures/decode.cpp
  gateway/pictures/encode.cpp
  gateway/pictures/image_scale.cpp
  gateway/pictures/pixel_budget.cpp
  gateway/pictures/reduce.cpp
  gateway/pictures/text_cache.cpp
  gateway/service/settings.cpp
  gateway/service/settings_text.cpp
  gateway/setup/check.cpp
  gateway/setup/choice.cpp
  gateway/setup/panel.cpp
  gateway/setup/setup_probe.cpp
  gateway/translation/chat_request.cpp
  gateway/translation/model_list.cpp
  gateway/translation/upstream_errors.cpp
  gateway/translation/upstream_stream.cpp
  gateway/upstream/chat_call.cpp
  gateway/upstream/discovery.cpp
  gateway/upstream/fetch.cpp
  gateway/upstream/model_sight.cpp
  gateway/upstream/transcriber.cpp
  gateway/upstream/upstream_side.cpp)
# Their headers. The settings are the service's, read from their text here (finding and reading the file is
# the platform's).
set(KIRU_GATEWAY_CORE_HEADERS
  gateway/core/http_fetch.hpp
  gateway/core/log.hpp
  gateway/core/loop.hpp
  gateway/exchange/exchange.hpp
  gateway/pictures/image_profile.hpp
  gateway/pictures/decode.hpp
  gateway/pictures/encode.hpp
  gateway/pictures/image_scale.hpp
  gateway/pictures/pixel_budget.hpp
  gateway/pictures/reduce.hpp
  gateway/pictures/text_cache.hpp
  gateway/pictures/picture_format.hpp
  gateway/pictures/pixel_memory.hpp
  gateway/service/settings.hpp
  gateway/service/settings_text.hpp
  gateway/setup/check.hpp
  gateway/setup/choice.hpp
  gateway/setup/panel.hpp
  gateway/setup/setup_probe.hpp
  gateway/translation/answer.hpp
  gateway/translation/chat_request.hpp
  gateway/translation/model_list.hpp
  gateway/translation/upstream_errors.hpp
  gateway/translation/upstream_stream.hpp
  gateway/upstream/chat_call.hpp
  gateway/upstream/discovery.hpp
  gateway/upstream/fetch.hpp
  gateway/upstream/resolver_state.hpp
  gateway/upstream/transcriber.hpp
  gateway/upstream/upstream_side.hpp)
# The C libraries the pictures are made with, whose headers the portable check takes from the build machine.
set(KIRU_GATEWAY_CORE_C_HEADERS spng.h turbojpeg.h xxhash.h)
