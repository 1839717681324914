# The libraries velport builds on. Each shared library a program loads
# costs it a good part of a millisecond at start-up here (mapping,
# relocation, BIND_NOW symbol lookups: libcrypto alone has some 21,000
# relocations), which is most of the demonstration program's time from
# exec to its first response. So:
#   - fmt is used header-only, for everyone: nothing to load, and
#     embedders need no libfmt either;
#   - with VELPORT_STATIC_DEPS (the default) the programs built in this
#     tree link OpenSSL, nghttp2, Boost.Context and the compression
#     libraries (zlib, brotli's encoder, zstd) from their static
#     archives, and the demonstration program also the C++ runtime.
#     (Debian links without --as-needed: a shared libboost_context would
#     be loaded by every program, fibers or not.) The installed package
#     still names the usual imported targets, so an embedding program
#     links whatever its own build chooses.
find_package(Threads REQUIRED)
# Boost.Context (the fiber switch) is the one compiled Boost library; in
# this tree it comes from its static archive, like OpenSSL and nghttp2.
if(VELPORT_STATIC_DEPS)
  set(Boost_USE_STATIC_LIBS ON)
endif()
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers context)
# llhttp, the HTTP/1 request parser: Debian's node-llhttp ships its C
# sources and header (no library), which the h1 library compiles in.
find_path(VELPORT_LLHTTP_INCLUDE_DIR llhttp.h HINTS /usr/share/include/llhttp)
find_path(VELPORT_LLHTTP_SOURCE_DIR llhttp.c HINTS /usr/share/llhttp)
if(NOT VELPORT_LLHTTP_INCLUDE_DIR OR NOT VELPORT_LLHTTP_SOURCE_DIR)
  message(FATAL_ERROR "velport: llhttp's sources not found (Debian: node-llhttp; scripts/setup.sh installs it)")
endif()
find_package(fmt REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# Response compression (velport/http/compress.h): gzip, br and zstd.
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)

set(velport_static_deps OFF)
if(VELPORT_STATIC_DEPS)
  find_library(VELPORT_LIBSSL_STATIC NAMES libssl.a)
  find_library(VELPORT_LIBCRYPTO_STATIC NAMES libcrypto.a)
  find_library(VELPORT_LIBNGHTTP2_STATIC NAMES libnghttp2.a HINTS ${NGHTTP2_LIBRARY_DIRS})
  find_library(VELPORT_LIBBROTLIENC_STATIC NAMES libbrotlienc.a HINTS ${BROTLIENC_LIBRARY_DIRS})
  find_library(VELPORT_LIBBROTLICOMMON_STATIC NAMES libbrotlicommon.a HINTS ${BROTLIENC_LIBRARY_DIRS})
  find_library(VELPORT_LIBZSTD_STATIC NAMES libzstd.a HINTS ${ZSTD_LIBRARY_DIRS})
  find_library(VELPORT_LIBZ_STATIC NAMES libz.a)
  if(VELPORT_LIBSSL_STATIC AND VELPORT_LIBCRYPTO_STATIC AND VELPORT_LIBNGHTTP2_STATIC AND VELPORT_LIBBROTLIENC_STATIC
     AND VELPORT_LIBBROTLICOMMON_STATIC AND VELPORT_LIBZSTD_STATIC AND VELPORT_LIBZ_STATIC)
    set(velport_static_deps ON)
    set(OPENSSL_USE_STATIC_LIBS TRUE)
    set(ZLIB_USE_STATIC_LIBS ON)
  else()
    message(STATUS "velport: static OpenSSL, nghttp2 or compression archives not found; linking the shared libraries")
  endif()
endif()
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)

# nghttp2 as the library links it: the static archive in this build, the
# pkg-config target (which velportConfig.cmake creates) once installed.
add_library(velport_nghttp2 INTERFACE)
if(velport_static_deps)
  target_include_directories(velport_nghttp2 INTERFACE $<BUILD_INTERFACE:${NGHTTP2_INCLUDE_DIRS}>)
  target_link_libraries(velport_nghttp2 INTERFACE
    $<BUILD_INTERFACE:${VELPORT_LIBNGHTTP2_STATIC}> $<INSTALL_INTERFACE:PkgConfig::NGHTTP2>)
else()
  target_link_libraries(velport_nghttp2 INTERFACE PkgConfig::NGHTTP2)
endif()

# brotli's encoder and zstd likewise; zlib through ZLIB::ZLIB, which
# ZLIB_USE_STATIC_LIBS points at its archive in this build.
add_library(velport_brotlienc INTERFACE)
add_library(velport_zstd INTERFACE)
if(velport_static_deps)
  target_include_directories(velport_brotlienc INTERFACE $<BUILD_INTERFACE:${BROTLIENC_INCLUDE_DIRS}>)
  target_link_libraries(velport_brotlienc INTERFACE
    $<BUILD_INTERFACE:${VELPORT_LIBBROTLIENC_STATIC}> $<BUILD_INTERFACE:${VELPORT_LIBBROTLICOMMON_STATIC}>
    $<INSTALL_INTERFACE:PkgConfig::BROTLIENC>)
  target_include_directories(velport_zstd INTERFACE $<BUILD_INTERFACE:${ZSTD_INCLUDE_DIRS}>)
  target_link_libraries(velport_zstd INTERFACE
    $<BUILD_INTERFACE:${VELPORT_LIBZSTD_STATIC}> $<INSTALL_INTERFACE:PkgConfig::ZSTD>)
else()
  target_link_libraries(velport_brotlienc INTERFACE PkgConfig::BROTLIENC)
  target_link_libraries(velport_zstd INTERFACE PkgConfig::ZSTD)
endif()

# For a program that should start fast: the C++ runtime linked in. Not
# under the sanitizers, whose runtimes expect the shared one.
function(velport_lean_program target)
  if(velport_static_deps AND NOT VELPORT_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()

# The metrics layer's Prometheus types and text format (prometheus-cpp's
# core library; never its civetweb exposer: the library serves the text
# itself). Shared libraries only, so only velport_metrics links it, and
# only programs that use metrics load it.
find_package(prometheus-cpp CONFIG REQUIRED)  # Debian ships no version file
