# The Windows build: kiru.exe (Win32 + WebView2, the gateway's core in-process) and its unit tests, cross-built
# with Debian's MinGW-w64. Included by the top-level CMakeLists.txt when the toolchain targets Windows:
#   cmake -S . -B build-windows -G Ninja --toolchain cmake/mingw-w64-x86_64.cmake
# One configuration, static executables that need nothing beside them but WebView2Loader.dll.

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# The third-party libraries, cross-built from Debian's source packages (scripts/windows-deps.sh) into this
# build tree unless a folder of them is given.
set(KIRU_WIN_DEPS_DIR "${CMAKE_BINARY_DIR}/win-deps" CACHE PATH
    "Static MinGW-w64 builds of simdjson, libdeflate, libspng, libjpeg-turbo, xxhash and zlib (include/, lib/)")
set(_kiru_win_libs simdjson deflate spng turbojpeg xxhash z)
set(_kiru_win_missing FALSE)
foreach(lib IN LISTS _kiru_win_libs)
  if(NOT EXISTS ${KIRU_WIN_DEPS_DIR}/lib/lib${lib}.a)
    set(_kiru_win_missing TRUE)
  endif()
endforeach()
if(_kiru_win_missing)
  if(NOT KIRU_WIN_DEPS_DIR STREQUAL "${CMAKE_BINARY_DIR}/win-deps")
    message(FATAL_ERROR "KIRU_WIN_DEPS_DIR (${KIRU_WIN_DEPS_DIR}) lacks some of lib{${_kiru_win_libs}}.a; "
                        "scripts/windows-deps.sh BUILD_DIR makes them in BUILD_DIR/win-deps")
  endif()
  message(STATUS "Building the third-party libraries for Windows (scripts/windows-deps.sh)")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps.sh ${CMAKE_BINARY_DIR}
                  RESULT_VARIABLE _kiru_deps_result)
  if(NOT _kiru_deps_result EQUAL 0)
    message(FATAL_ERROR "scripts/windows-deps.sh failed (${_kiru_deps_result})")
  endif()
endif()
foreach(lib IN LISTS _kiru_win_libs)
  add_library(kiru_win_dep_${lib} STATIC IMPORTED)
  set_target_properties(kiru_win_dep_${lib} PROPERTIES IMPORTED_LOCATION ${KIRU_WIN_DEPS_DIR}/lib/lib${lib}.a)
  target_include_directories(kiru_win_dep_${lib} SYSTEM INTERFACE ${KIRU_WIN_DEPS_DIR}/include)
endforeach()
# Linked statically, spng.h must not declare its functions as imported from a DLL.
target_compile_definitions(kiru_win_dep_spng INTERFACE SPNG_STATIC)
target_link_libraries(kiru_win_dep_spng INTERFACE kiru_win_dep_z)

# nlohmann/json is headers only: the build machine's, linked alone into the build tree (its include folder as
# a whole would hand glibc's and GLib's headers to the cross compiler).
set(KIRU_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the build machine keeps nlohmann/json")
if(NOT EXISTS ${KIRU_HOST_INCLUDE_DIR}/nlohmann/json.hpp)
  message(FATAL_ERROR "nlohmann/json.hpp is not in ${KIRU_HOST_INCLUDE_DIR} (nlohmann-json3-dev)")
endif()
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/third_party)
file(CREATE_LINK ${KIRU_HOST_INCLUDE_DIR}/nlohmann ${CMAKE_BINARY_DIR}/third_party/nlohmann SYMBOLIC)
add_library(kiru_win_nlohmann INTERFACE)
target_include_directories(kiru_win_nlohmann SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/third_party)

# The WebView2 SDK (headers and the loader DLL) from its NuGet package, restored into the build tree by the
# .NET SDK's NuGet client at configure time and never kept in the sources.
set(KIRU_WEBVIEW2_VERSION "1.0.2903.40" CACHE STRING "The Microsoft.Web.WebView2 NuGet package's version")
set(_kiru_wv2_packages ${CMAKE_BINARY_DIR}/nuget-packages)
set(KIRU_WEBVIEW2_DIR ${_kiru_wv2_packages}/microsoft.web.webview2/${KIRU_WEBVIEW2_VERSION}/build/native)
if(NOT EXISTS ${KIRU_WEBVIEW2_DIR}/include/WebView2.h OR NOT EXISTS ${KIRU_WEBVIEW2_DIR}/x64/WebView2Loader.dll)
  find_program(KIRU_DOTNET dotnet)
  if(NOT KIRU_DOTNET)
    message(FATAL_ERROR "The WebView2 SDK comes as a NuGet package, restored with the .NET SDK's `dotnet`, "
                        "which is not on PATH: install the .NET SDK (8 or later; "
                        "https://learn.microsoft.com/dotnet/core/install/linux-debian) and configure again")
  endif()
  # The project targets the SDK's own framework, whose reference pack comes with the SDK: nothing but the one
  # package is downloaded.
  execute_process(COMMAND ${KIRU_DOTNET} --version OUTPUT_VARIABLE _kiru_dotnet_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _kiru_dotnet_result ERROR_VARIABLE _kiru_dotnet_error)
  if(NOT _kiru_dotnet_result EQUAL 0 OR NOT _kiru_dotnet_version MATCHES "^([0-9]+)\\.")
    message(FATAL_ERROR "`dotnet --version` failed: ${_kiru_dotnet_error}${_kiru_dotnet_version}")
  endif()
  set(_kiru_restore ${CMAKE_BINARY_DIR}/webview2-restore)
  file(MAKE_DIRECTORY ${_kiru_restore})
  file(WRITE ${_kiru_restore}/restore.csproj
"<Project Sdk=\"Microsoft.NET.Sdk\">
  <PropertyGroup>
    <TargetFramework>net${CMAKE_MATCH_1}.0</TargetFramework>
    <RestorePackagesPath>${_kiru_wv2_packages}</RestorePackagesPath>
  </PropertyGroup>
  <ItemGroup>
    <PackageDownload Include=\"Microsoft.Web.WebView2\" Version=\"[${KIRU_WEBVIEW2_VERSION}]\" />
  </ItemGroup>
</Project>
")
  message(STATUS "Restoring Microsoft.Web.WebView2 ${KIRU_WEBVIEW2_VERSION} (dotnet restore)")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1
                          ${KIRU_DOTNET} restore ${_kiru_restore}/restore.csproj --nologo
                  WORKING_DIRECTORY ${_kiru_restore}
                  RESULT_VARIABLE _kiru_restore_result OUTPUT_VARIABLE _kiru_restore_output
                  ERROR_VARIABLE _kiru_restore_output)
  if(NOT _kiru_restore_result EQUAL 0 OR NOT EXISTS ${KIRU_WEBVIEW2_DIR}/include/WebView2.h)
    message(FATAL_ERROR "dotnet restore of Microsoft.Web.WebView2 ${KIRU_WEBVIEW2_VERSION} failed:\n"
                        "${_kiru_restore_output}")
  endif()
endif()
# Its headers only: the host loads WebView2Loader.dll from beside the program at run time. System headers, so
# that MSVC's pragmas in them are no warnings; WebView2.h includes the Windows SDK's EventToken.h, which
# MinGW-w64 lacks, and the host's own stands in for it.
add_library(kiru_webview2 INTERFACE)
target_include_directories(kiru_webview2 SYSTEM INTERFACE ${KIRU_WEBVIEW2_DIR}/include
                                                          ${CMAKE_SOURCE_DIR}/src/platform/win32/compat)

# GoogleTest from Debian's sources, built with this toolchain. Before the warning flags below: they are ours.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_compile_options(-Wall -Wextra -Wpedantic -Werror)
# GCC 12 at -O2 warns about its own libstdc++'s std::string copies once they are inlined (overlaps and bounds
# it cannot have; GCC bugs 105329 and 105651, among others), which -Werror turns into failed builds. Take these
# out when the cross compiler is GCC 13.
add_compile_options(-Wno-restrict -Wno-array-bounds -Wno-stringop-overflow)
# Unicode Win32 names; no min/max macros in the way of <algorithm>; the Windows 10 API.
add_compile_definitions(UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
# Nothing to install beside the program: the C and C++ runtimes and winpthread go into the executable.
add_link_options(-static -static-libgcc -static-libstdc++)
find_package(Threads REQUIRED)

configure_file(cmake/kiru_config.hpp.in ${CMAKE_BINARY_DIR}/generated/kiru_config.hpp @ONLY)

# The page, the bridge script and the icons, compiled in as on Linux; the Windows channel's scripts beside
# them. The generator is a CMake script, run by the build machine's cmake.
include(cmake/page_assets.cmake)
file(GLOB _kiru_win_scripts CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src/platform/win32/*.js)
set(KIRU_ASSET_FILES ${KIRU_PAGE_ASSET_FILES} ${_kiru_win_scripts})
kiru_embed_assets(${CMAKE_BINARY_DIR}/generated/assets_data.cpp "${KIRU_ASSET_FILES}")

# The layers both platforms share.
add_library(kiru_base STATIC src/base/serial_worker.cpp)
target_include_directories(kiru_base PUBLIC src)
target_link_libraries(kiru_base PUBLIC Threads::Threads)

file(GLOB _kiru_codec_sources CONFIGURE_DEPENDS src/codec/*.cpp)
add_library(kiru_codec STATIC ${_kiru_codec_sources})
target_include_directories(kiru_codec PUBLIC src)
target_link_libraries(kiru_codec PUBLIC kiru_win_nlohmann kiru_win_dep_simdjson kiru_win_dep_deflate)

add_library(kiru_audio STATIC src/audio/sample_ring.cpp src/audio/speech_turns.cpp src/audio/wav.cpp)
target_include_directories(kiru_audio PUBLIC src)

add_library(kiru_config STATIC src/config/assets.cpp ${CMAKE_BINARY_DIR}/generated/assets_data.cpp)
target_include_directories(kiru_config PUBLIC src ${CMAKE_BINARY_DIR}/generated)

file(GLOB _kiru_core_sources CONFIGURE_DEPENDS src/app/*.cpp src/bridge/*.cpp src/commands/*.cpp src/platform/*.cpp)
add_library(kiru_core STATIC ${_kiru_core_sources})
target_link_libraries(kiru_core PUBLIC kiru_base kiru_codec kiru_config kiru_audio)

# The gateway's core, with the pictures' memory as Windows gives it.
include(cmake/gateway_core_sources.cmake)
list(TRANSFORM KIRU_GATEWAY_CORE_SOURCES PREPEND src/ OUTPUT_VARIABLE _kiru_gateway_core_sources)
add_library(kiru_gateway_core STATIC ${_kiru_gateway_core_sources} src/gateway/pictures/pixel_memory_windows.cpp)
target_link_libraries(kiru_gateway_core PUBLIC kiru_base kiru_codec kiru_win_dep_spng kiru_win_dep_turbojpeg
                                               kiru_win_dep_xxhash)

# The Windows parts, each folder found again at every build so that a new file needs no line here. A folder
# with no file yet makes a library of nothing.
set(KIRU_WIN32_SYSTEM_LIBS user32 gdi32 gdiplus shell32 shlwapi ole32 oleaut32 uuid comctl32 comdlg32 dwmapi
    uxtheme advapi32 winhttp crypt32 bcrypt ws2_32 version winmm ksuser mfplat mfuuid propsys windowscodecs
    imm32 shcore iphlpapi)
function(kiru_win_library name)
  file(GLOB sources CONFIGURE_DEPENDS ${ARGN})
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} ${scope} ${KIRU_WIN32_LINKS} ${KIRU_WIN32_SYSTEM_LIBS})
endfunction()
set(KIRU_WIN32_LINKS kiru_base)
kiru_win_library(kiru_support_win32 src/support/win32/*.cpp)
set(KIRU_WIN32_LINKS kiru_core kiru_support_win32 kiru_webview2)
kiru_win_library(kiru_platform_win32 src/platform/win32/*.cpp)
set(KIRU_WIN32_LINKS kiru_core kiru_gateway_core kiru_support_win32)
kiru_win_library(kiru_inprocess src/gateway/inprocess/*.cpp)

# kiru.exe, once its start sequence is there; a GUI program (no console), with its icon, its manifest (per
# monitor DPI awareness, Common Controls 6, UTF-8 as the process's code page, Windows 10 and 11) and its
# version in a resource.
find_program(KIRU_CONVERT convert REQUIRED)
set(_kiru_ico ${CMAKE_BINARY_DIR}/generated/kiru.ico)
add_custom_command(
  OUTPUT ${_kiru_ico}
  COMMAND ${KIRU_CONVERT} ${CMAKE_SOURCE_DIR}/icons/icon-256.png -define icon:auto-resize=256,64,48,32,16 ${_kiru_ico}
  DEPENDS ${CMAKE_SOURCE_DIR}/icons/icon-256.png
  COMMENT "Making the program's icon"
  VERBATIM)
set(KIRU_RC_ICON ${_kiru_ico})
set(KIRU_RC_MANIFEST ${CMAKE_SOURCE_DIR}/packaging/windows/kiru.manifest)
configure_file(packaging/windows/kiru.rc.in ${CMAKE_BINARY_DIR}/generated/kiru.rc @ONLY)
set_source_files_properties(${CMAKE_BINARY_DIR}/generated/kiru.rc PROPERTIES OBJECT_DEPENDS
                            "${_kiru_ico};${KIRU_RC_MANIFEST}")

set(KIRU_WINDOWS_MAIN ${CMAKE_SOURCE_DIR}/src/main_windows.cpp CACHE FILEPATH "kiru.exe's start sequence")
if(EXISTS ${KIRU_WINDOWS_MAIN})
  add_executable(kiru WIN32 ${KIRU_WINDOWS_MAIN} ${CMAKE_BINARY_DIR}/generated/kiru.rc)
  target_link_libraries(kiru PRIVATE kiru_platform_win32 kiru_inprocess kiru_gateway_core kiru_core)
  file(READ ${KIRU_WINDOWS_MAIN} _kiru_main_text)
  if(_kiru_main_text MATCHES "wWinMain|wmain")
    target_link_options(kiru PRIVATE -municode)
  endif()
  # The loader finds the WebView2 runtime; it is looked for beside the program.
  add_custom_command(TARGET kiru POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KIRU_WEBVIEW2_DIR}/x64/WebView2Loader.dll
            $<TARGET_FILE_DIR:kiru>/WebView2Loader.dll
    VERBATIM)

  # The installer (packaging/windows/kiru.nsi): `cmake --build build-windows --target installer`.
  find_program(KIRU_MAKENSIS makensis)
  if(KIRU_MAKENSIS)
    set(KIRU_INSTALLER ${CMAKE_BINARY_DIR}/Kiru-Setup-${PROJECT_VERSION}.exe)
    add_custom_command(
      OUTPUT ${KIRU_INSTALLER}
      COMMAND ${KIRU_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION} -DBUILD_DIR=${CMAKE_BINARY_DIR}
              -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTFILE=${KIRU_INSTALLER}
              ${CMAKE_SOURCE_DIR}/packaging/windows/kiru.nsi
      DEPENDS kiru $<TARGET_FILE:kiru> ${CMAKE_SOURCE_DIR}/packaging/windows/kiru.nsi ${CMAKE_SOURCE_DIR}/LICENSE
              ${_kiru_ico}
      COMMENT "Making the installer"
      VERBATIM)
    add_custom_target(installer DEPENDS ${KIRU_INSTALLER})
  else()
    message(STATUS "No makensis (Debian's nsis): the installer is not made")
  endif()
else()
  message(STATUS "No ${KIRU_WINDOWS_MAIN}: kiru.exe is not built")
endif()

# The unit tests run under Wine: the shared layers' tests that need nothing of GLib, POSIX or libcurl, the
# gateway core's, and every Win32 test.
if(KIRU_BUILD_TESTS)
  file(GLOB _kiru_win_tests CONFIGURE_DEPENDS tests/windows/*.cpp)
  set(_kiru_shared_tests
    call_assembly_test call_order_test json_compact_test json_text_test json_writer_test listening_test
    microphone_choice_test page_zoom_test printable_test reply_stream_test shortcut_actions_test
    speech_turns_test thumbnail_test tray_actions_test url_test window_drag_test
    gateway_chat_request_test gateway_image_profile_test gateway_model_list_test gateway_picture_test
    gateway_stream_test gateway_url_test)
  list(TRANSFORM _kiru_shared_tests REPLACE "(.+)" "tests/unit/\\1.cpp")
  add_executable(kiru_windows_tests ${_kiru_shared_tests} ${_kiru_win_tests})
  target_include_directories(kiru_windows_tests PRIVATE tests/unit tests/windows)
  target_link_libraries(kiru_windows_tests PRIVATE kiru_platform_win32 kiru_inprocess kiru_gateway_core kiru_core
                                                   kiru_win_dep_spng GTest::gtest_main)
  # The loader beside the tests as beside kiru.exe, for the host's tests that load it.
  add_custom_command(TARGET kiru_windows_tests POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KIRU_WEBVIEW2_DIR}/x64/WebView2Loader.dll
            $<TARGET_FILE_DIR:kiru_windows_tests>/WebView2Loader.dll
    VERBATIM)
  enable_testing()
  add_test(NAME windows_unit COMMAND ${CMAKE_SOURCE_DIR}/tests/windows/run.sh ${CMAKE_BINARY_DIR})
  set_tests_properties(windows_unit PROPERTIES TIMEOUT 600 LABELS windows)
endif()

# What the end-to-end tests under Wine run beside kiru.exe (tests/windows_e2e): the window shell with a small
# command table of its own, and the stand-in for the WebView2 runtime's loader, which cannot run there, built
# as WebView2Loader.dll in a folder of its own so that it is never taken for the real one.
if(KIRU_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/windows_e2e/shell_probe.cpp)
  add_executable(kiru_shell_probe WIN32 tests/windows_e2e/shell_probe.cpp ${CMAKE_BINARY_DIR}/generated/kiru.rc)
  target_link_libraries(kiru_shell_probe PRIVATE kiru_platform_win32 kiru_core)
endif()
file(GLOB _kiru_standin_sources CONFIGURE_DEPENDS tests/windows_e2e/standin/*.cpp)
if(KIRU_BUILD_TESTS AND _kiru_standin_sources)
  add_library(kiru_webview2_standin SHARED ${_kiru_standin_sources})
  set_target_properties(kiru_webview2_standin PROPERTIES OUTPUT_NAME WebView2Loader PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin
                        ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/standin)
  target_link_libraries(kiru_webview2_standin PRIVATE kiru_webview2 kiru_win_nlohmann ${KIRU_WIN32_SYSTEM_LIBS})
endif()
