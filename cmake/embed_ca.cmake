# Writes the trusted roots into a C++ source: Debian's bundle, then the build's extra CA file when one is set.
# Usage: cmake -DOUT=<file.cpp> -DBUNDLE=<pem> [-DEXTRA=<pem>] -P embed_ca.cmake
file(READ "${BUNDLE}" pem)
if(EXTRA)
  file(READ "${EXTRA}" extra)
  string(APPEND pem "\n${extra}")
endif()
if(pem MATCHES "\\)kiru_pem\"")
  message(FATAL_ERROR "the CA files hold the text that ends the embedded string")
endif()
file(WRITE "${OUT}.tmp" "// Generated from the trusted root files; do not edit.\n#include \"platform/curl/curl_client.hpp\"\n\nnamespace kiru::platform {\n\nstd::string_view embedded_ca_bundle() {\n  static constexpr std::string_view pem = R\"kiru_pem(${pem})kiru_pem\";\n  return pem;\n}\n\n}  // namespace kiru::platform\n")
file(RENAME "${OUT}.tmp" "${OUT}")
