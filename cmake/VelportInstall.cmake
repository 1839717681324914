# What `cmake --install` puts in place: the public headers, the layer
# libraries, a CMake package (velport::velport), a pkg-config file and the
# demonstration program.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers a user includes. Kept as a list rather than a glob so that an
# implementation header (llhttp, Boost, OpenSSL, nghttp2 inside, or internal
# helpers) never ships by accident; a public header that includes one not
# listed here fails the consumer test, which compiles each installed header
# on its own.
set(VELPORT_PUBLIC_HEADERS
  velport.h
  address.h
  serve.h
  notify.h
  run.h
  net/listener.h
  http/access_log.h
  http/compress.h
  http/request_id.h
  http/file_server.h
  http/handler.h
  http/header.h
  http/request.h
  http/mime_types.h
  http/url_values.h
  http/form.h
  http/multipart.h
  http/cookie.h
  http/body_limit.h
  http/mux.h
  http/server.h
  http/options.h
  http/sniff.h
  http/strip_prefix.h
  http/status_recorder.h
  http/taken_conn.h
  http/tls.h
  http/websocket.h
  idle/idle.h
  metrics/http_metrics.h)
# The base layer is public as a whole.
file(GLOB velport_base_headers RELATIVE ${PROJECT_SOURCE_DIR}/velport CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/velport/base/*.h)
list(FILTER velport_base_headers EXCLUDE REGEX "_internal\\.h$")
list(APPEND VELPORT_PUBLIC_HEADERS ${velport_base_headers})

foreach(header ${VELPORT_PUBLIC_HEADERS})
  get_filename_component(subdir ${header} DIRECTORY)
  install(FILES velport/${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velport/${subdir})
endforeach()

# Headers use C++20; a consumer that asks for less still gets it.
target_compile_features(velport INTERFACE cxx_std_20)
target_compile_features(velport_metrics INTERFACE cxx_std_20)

set(velport_layers velport_base velport_net ${VELPORT_HTTP_LIBRARIES} velport_idle velport_core velport_nghttp2 velport_brotlienc velport_zstd)
# pkg-config's link line: each library before those it uses.
set(velport_pc_http_libs ${VELPORT_HTTP_LIBRARIES})
list(REVERSE velport_pc_http_libs)
list(TRANSFORM velport_pc_http_libs PREPEND -l)
list(JOIN velport_pc_http_libs " " VELPORT_PC_HTTP_LIBS)
install(TARGETS ${velport_layers} velport
  EXPORT velportTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The metrics layer in an export set of its own, which the package loads
# only when asked for (COMPONENTS metrics), so that a program without
# metrics needs no prometheus-cpp, not even to configure.
set_target_properties(velport_metrics PROPERTIES EXPORT_NAME metrics)
install(TARGETS velport_metrics
  EXPORT velportMetricsTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(velport_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velport)
install(EXPORT velportTargets NAMESPACE velport:: DESTINATION ${velport_cmake_dir})
install(EXPORT velportMetricsTargets NAMESPACE velport:: DESTINATION ${velport_cmake_dir})
configure_package_config_file(cmake/velportConfig.cmake.in
  ${PROJECT_BINARY_DIR}/velportConfig.cmake
  INSTALL_DESTINATION ${velport_cmake_dir})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/velportConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/velportConfig.cmake ${PROJECT_BINARY_DIR}/velportConfigVersion.cmake
  DESTINATION ${velport_cmake_dir})

# The .pc file finds its prefix from where it lies, so an installed tree
# can be moved (or installed with --prefix) and still work.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VELPORT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(VELPORT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH pc_up /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" pc_up "${pc_up}")
  set(VELPORT_PC_PREFIX "\${pcfiledir}/${pc_up}")
  set(VELPORT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(VELPORT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(VELPORT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/velport.pc.in ${PROJECT_BINARY_DIR}/velport.pc @ONLY)
configure_file(cmake/velport-metrics.pc.in ${PROJECT_BINARY_DIR}/velport-metrics.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velport.pc ${PROJECT_BINARY_DIR}/velport-metrics.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The demonstration programs, under names that say whose they are; the
# example units in examples/systemd start them from here.
install(PROGRAMS $<TARGET_FILE:simple> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME velport-simple)
install(PROGRAMS $<TARGET_FILE:service> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME velport-service)
