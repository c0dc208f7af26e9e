# Every dependency is a Debian package (scripts/setup installs them). Each is attached only to the
# layer whose facade may include it.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
# The SIMD parsing front end of core/json; no other file includes it.
find_package(simdjson 3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
# Packs the asset library's kept reply text while the library is not used.
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
# The URL guard reads non-ASCII host names the way libcurl sends them (libcurl links it too).
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
find_library(HTTP_PARSER_LIB NAMES http_parser REQUIRED)

add_library(morvat_deps_core INTERFACE)
target_link_libraries(morvat_deps_core INTERFACE
  fmt::fmt nlohmann_json::nlohmann_json OpenSSL::Crypto PkgConfig::PCRE2 PkgConfig::UTF8PROC
  PkgConfig::LIBZIP PkgConfig::PUGIXML Threads::Threads)
add_library(morvat::deps_core ALIAS morvat_deps_core)

add_library(morvat_deps_http INTERFACE)
target_link_libraries(morvat_deps_http INTERFACE ${HTTP_PARSER_LIB} CURL::libcurl OpenSSL::SSL PkgConfig::IDN2)
# The server engine: standalone Asio (header-only) for the sockets, http_parser for requests.
# The same allocation functions in every file whatever it includes first (Asio picks them by
# what the standard headers seen so far define).
target_compile_definitions(morvat_deps_http INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_DISABLE_STD_ALIGNED_ALLOC)
add_library(morvat::deps_http ALIAS morvat_deps_http)

# libvips belongs to the image module (src/media/image_vips_module.cpp); the features' own:
# zstd (the asset library's packed reply text).
add_library(morvat_deps_features INTERFACE)
target_link_libraries(morvat_deps_features INTERFACE PkgConfig::ZSTD)
add_library(morvat::deps_features ALIAS morvat_deps_features)

if(MORVAT_GUI)
  pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  add_library(morvat_deps_gui INTERFACE)
  target_link_libraries(morvat_deps_gui INTERFACE PkgConfig::GTK3 PkgConfig::WEBKIT)
  add_library(morvat::deps_gui ALIAS morvat_deps_gui)
endif()
