# The gateway's core: what it does with a question, free of GLib and of the system, over the Loop and the
# HttpFetch it is handed. Named once here for the build and for the portable check (tests/portable), which
# compiles it for Windows. Paths under src/.
set(KIRU_GATEWAY_CORE_SOURCES
  gateway/core/log.cpp
  gateway/pictures/image_profile.cpp
  gateway/pictures/image_scale.cpp
  gateway/translation/chat_request.cpp
  gateway/translation/model_list.cpp
  gateway/translation/upstream_errors.cpp
  gateway/translation/upstream_stream.cpp
  gateway/upstream/chat_call.cpp
  gateway/upstream/discovery.cpp
  gateway/upstream/fetch.cpp
  gateway/upstream/model_sight.cpp
  gateway/upstream/transcriber.cpp)
# Their headers, with the one header of the service they read (the Settings they are given).
set(KIRU_GATEWAY_CORE_HEADERS
  gateway/core/http_fetch.hpp
  gateway/core/log.hpp
  gateway/core/loop.hpp
  gateway/pictures/image_profile.hpp
  gateway/pictures/image_scale.hpp
  gateway/pictures/pixel_memory.hpp
  gateway/service/settings.hpp
  gateway/translation/answer.hpp
  gateway/translation/chat_request.hpp
  gateway/translation/model_list.hpp
  gateway/translation/upstream_errors.hpp
  gateway/translation/upstream_stream.hpp
  gateway/upstream/chat_call.hpp
  gateway/upstream/discovery.hpp
  gateway/upstream/fetch.hpp
  gateway/upstream/resolver_state.hpp
  gateway/upstream/transcriber.hpp)
# The C libraries the pictures are made with, whose headers the portable check takes from the build machine.
set(KIRU_GATEWAY_CORE_C_HEADERS spng.h turbojpeg.h xxhash.h)
