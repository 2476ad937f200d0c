# Every third-party library, found once, as the same targets on each way of
# building:
#   fmt::fmt torvi::lz4 torvi::httplib torvi::nats torvi::yaml
#   torvi::openssl (empty without TORVI_TLS) torvi::re2 (when found)
# - Linux: Debian's packages, through pkg-config and CMake packages.
# - Windows, cross-built with mingw-w64: the static libraries that
#   scripts/win-deps.sh builds into a prefix (pass it as TORVI_WIN_DEPS),
#   LibreSSL for OpenSSL, {fmt} header-only from the host's package; no RE2.
# - Windows with MSVC and vcpkg: the CMake packages of the manifest's ports.
# TORVI_HAVE_TLS (0 or 1) tells the code whether OpenSSL is built in.

set(TORVI_MINGW_CROSS OFF)
if(WIN32 AND CMAKE_CROSSCOMPILING AND NOT MSVC)
  set(TORVI_MINGW_CROSS ON)
  set(TORVI_WIN_DEPS "" CACHE PATH "The prefix scripts/win-deps.sh built")
  if(NOT TORVI_WIN_DEPS)
    message(FATAL_ERROR "TORVI_WIN_DEPS: the prefix of scripts/win-deps.sh is needed")
  endif()
  # The toolchain searches below its root paths only.
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TORVI_WIN_DEPS})
endif()
set(TORVI_PKGCONFIG OFF)
if(NOT WIN32)
  set(TORVI_PKGCONFIG ON)
endif()

option(TORVI_TLS "TLS towards ClickHouse and NATS (needs OpenSSL, or LibreSSL)" ON)

if(TORVI_PKGCONFIG)
  find_package(PkgConfig REQUIRED)
endif()

# torvi_dep(name target...): torvi::name as an alias of the first target that
# exists.
function(torvi_dep name)
  foreach(candidate IN LISTS ARGN)
    if(TARGET ${candidate})
      add_library(torvi_dep_${name} INTERFACE)
      target_link_libraries(torvi_dep_${name} INTERFACE ${candidate})
      add_library(torvi::${name} ALIAS torvi_dep_${name})
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "none of the targets ${ARGN} exists for ${name}")
endfunction()

# {fmt}
if(TORVI_MINGW_CROSS)
  # The host's package, used header-only: it has no Windows library.
  set(host_include ${PROJECT_BINARY_DIR}/host-include)
  file(MAKE_DIRECTORY ${host_include})
  if(NOT EXISTS ${host_include}/fmt)
    file(CREATE_LINK /usr/include/fmt ${host_include}/fmt SYMBOLIC)
  endif()
  add_library(fmt::fmt INTERFACE IMPORTED)
  target_include_directories(fmt::fmt SYSTEM INTERFACE ${host_include})
  target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)
else()
  find_package(fmt REQUIRED)
endif()

# OpenSSL
if(TORVI_TLS)
  find_package(OpenSSL REQUIRED)
  add_library(torvi_dep_openssl INTERFACE)
  target_link_libraries(torvi_dep_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  if(TORVI_MINGW_CROSS)
    # LibreSSL's static libraries and what they use of Windows; its headers
    # stay quiet about wincrypt.h's names they take back.
    target_link_libraries(torvi_dep_openssl INTERFACE ws2_32 ntdll bcrypt crypt32)
    target_compile_definitions(torvi_dep_openssl INTERFACE
      LIBRESSL_DISABLE_OVERRIDE_WINCRYPT_DEFINES_WARNING)
  endif()
  add_library(torvi::openssl ALIAS torvi_dep_openssl)
  set(TORVI_HAVE_TLS 1)
  # The TLS library by name and version, for -version: LibreSSL names
  # itself; OpenSSL 3 gives its full version.
  set(TORVI_TLS_LIBRARY "OpenSSL ${OPENSSL_VERSION}")
  if(EXISTS "${OPENSSL_INCLUDE_DIR}/openssl/opensslv.h")
    file(STRINGS "${OPENSSL_INCLUDE_DIR}/openssl/opensslv.h" tls_version_lines
      REGEX "define[ \t]+(LIBRESSL_VERSION_TEXT|OPENSSL_FULL_VERSION_STR)")
    if(tls_version_lines MATCHES "LIBRESSL_VERSION_TEXT[ \t]+\"([^\"]+)\"")
      set(TORVI_TLS_LIBRARY "${CMAKE_MATCH_1}")
    elseif(tls_version_lines MATCHES "OPENSSL_FULL_VERSION_STR[ \t]+\"([^\"]+)\"")
      set(TORVI_TLS_LIBRARY "OpenSSL ${CMAKE_MATCH_1}")
    endif()
  endif()
else()
  add_library(torvi_dep_openssl INTERFACE)
  add_library(torvi::openssl ALIAS torvi_dep_openssl)
  set(TORVI_HAVE_TLS 0)
  set(TORVI_TLS_LIBRARY "")
endif()

# LZ4
if(TORVI_PKGCONFIG)
  pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
  torvi_dep(lz4 PkgConfig::LZ4)
else()
  find_package(lz4 CONFIG REQUIRED)
  torvi_dep(lz4 lz4::lz4 LZ4::lz4_static LZ4::lz4_shared)
endif()

# cpp-httplib
if(TORVI_PKGCONFIG)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  torvi_dep(httplib PkgConfig::HTTPLIB)
elseif(TORVI_MINGW_CROSS)
  # The release's single header, used header-only.
  find_path(HTTPLIB_INCLUDE_DIR httplib.h REQUIRED)
  add_library(torvi_httplib_header INTERFACE)
  target_include_directories(torvi_httplib_header SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
  target_link_libraries(torvi_httplib_header INTERFACE ws2_32 crypt32)
  torvi_dep(httplib torvi_httplib_header)
  if(TORVI_TLS)
    target_compile_definitions(torvi_httplib_header INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
    target_link_libraries(torvi_httplib_header INTERFACE torvi::openssl)
  endif()
else()
  find_package(httplib CONFIG REQUIRED)
  torvi_dep(httplib httplib::httplib)
  if(TORVI_TLS)
    # HTTPS towards ClickHouse is the header's OpenSSL half.
    target_compile_definitions(torvi_dep_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
    target_link_libraries(torvi_dep_httplib INTERFACE torvi::openssl crypt32)
  endif()
endif()

# nats.c
if(TORVI_PKGCONFIG)
  # Debian's cnats CMake package names a static library it does not ship.
  pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
  torvi_dep(nats PkgConfig::NATS)
else()
  find_package(cnats CONFIG REQUIRED)
  if(TARGET cnats::nats_static)
    # The package does not say what a user of the static library needs.
    set_property(TARGET cnats::nats_static APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS NATS_STATIC)
    set_property(TARGET cnats::nats_static APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
    if(TORVI_TLS)
      # Built with TLS: the package names LibreSSL's archives, not what they need.
      set_property(TARGET cnats::nats_static APPEND PROPERTY INTERFACE_LINK_LIBRARIES torvi::openssl)
    endif()
  endif()
  torvi_dep(nats cnats::nats_static cnats::nats)
endif()

# yaml-cpp
find_package(yaml-cpp REQUIRED)
torvi_dep(yaml yaml-cpp::yaml-cpp yaml-cpp)

# RE2: optional; the session-pattern matcher has a second engine.
if(TORVI_PKGCONFIG)
  pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
  torvi_dep(re2 PkgConfig::RE2)
elseif(NOT TORVI_MINGW_CROSS)
  find_package(re2 CONFIG QUIET)
  if(TARGET re2::re2)
    torvi_dep(re2 re2::re2)
  endif()
endif()

