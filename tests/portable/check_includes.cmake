# Fails on any #include in FILES (|-separated) that the shared layers may not make. A MinGW-w64 compile
# alone would let <unistd.h>, <pthread.h> or <malloc.h> through, since MinGW-w64 ships headers of those names,
# so every header is matched against what both platforms have: the C++ standard library, the compiler's x86
# intrinsics, the header-only libraries below and the shared layers' own headers (not a backend's).
#   cmake -DROOT=<the repository> -DFILES=a.cpp|b.hpp -P check_includes.cmake
cmake_minimum_required(VERSION 3.25)

set(standard
  algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
  condition_variable coroutine deque exception execution filesystem format forward_list fstream functional
  future initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map memory
  memory_resource mutex new numbers numeric optional ostream queue random ranges ratio regex scoped_allocator
  semaphore set shared_mutex source_location span sstream stack stdexcept stop_token streambuf string
  string_view syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map unordered_set
  utility valarray variant vector version
  cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg cstddef cstdint
  cstdio cstdlib cstring ctime cuchar cwchar cwctype)
set(libraries nlohmann/json.hpp nlohmann/json_fwd.hpp simdjson.h libdeflate.h)
set(own_header "^((base|codec|audio|bridge|commands|app|config)/.+|platform/[^/]+|kiru_config\\.hpp)$")
# The gateway's core may include its own headers and the C libraries its pictures are made with.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/gateway_core_sources.cmake)

string(REPLACE "|" ";" files "${FILES}")
set(faults "")
foreach(path IN LISTS files)
  file(RELATIVE_PATH file "${ROOT}" "${path}")
  file(STRINGS "${path}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(line MATCHES "include[ \t]*<([^>]+)>")
      set(header "${CMAKE_MATCH_1}")
      if(header IN_LIST standard OR header IN_LIST libraries OR header MATCHES "^[a-z0-9]+intrin\\.h$")
        continue()
      endif()
      if(file MATCHES "^src/gateway/" AND header IN_LIST KIRU_GATEWAY_CORE_C_HEADERS)
        continue()
      endif()
      string(APPEND faults "${file}: <${header}> is neither standard C++ nor a library both platforms build "
                           "with; what needs it belongs to a backend under src/platform/\n")
    elseif(line MATCHES "include[ \t]*\"([^\"]+)\"")
      set(header "${CMAKE_MATCH_1}")
      if(NOT header MATCHES "${own_header}" AND NOT header IN_LIST KIRU_GATEWAY_CORE_HEADERS)
        string(APPEND faults "${file}: \"${header}\" is not a header of the shared layers\n")
      endif()
    else()
      string(APPEND faults "${file}: an #include this check cannot read: ${line}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message("${faults}")  # one a line, unwrapped
  message(FATAL_ERROR "includes the shared layers may not make")
endif()
