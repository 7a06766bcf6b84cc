# `cmake --install`: the library with its soname links, the headers a host
# includes, a CMake package (ruvovyn::ruvovyn) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RUVO_INCLUDE_DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ruvovyn)
set(RUVO_CMAKE_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ruvovyn)
# The entry points a host calls, and the interface an external simulation
# library implements; install pulls in what they include.
set(RUVO_PUBLIC_HEADERS
  src/ir/ir.h
  src/hv_compile.h
  src/hv_execute.h
  src/executor_metrics.h
  src/quantizer/rvyn_quantize.h
  src/rvyn_arch.h
  src/ruvovyn_version.h
  src/dump_restore.h
  src/hv_simulate.h
  src/hv_pass_to_ip.h
  src/verilator_sim_instance.h)

install(TARGETS ruvovyn EXPORT ruvovynTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${RUVO_INCLUDE_DESTINATION})
install(CODE "
  set(RUVO_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(RUVO_PUBLIC_HEADERS \"${RUVO_PUBLIC_HEADERS}\")
  set(RUVO_INCLUDE_DESTINATION \"${RUVO_INCLUDE_DESTINATION}\")")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/InstallHeaders.cmake)

install(EXPORT ruvovynTargets NAMESPACE ruvovyn:: DESTINATION ${RUVO_CMAKE_DESTINATION})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/ruvovynConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/ruvovynConfig.cmake
  ${PROJECT_BINARY_DIR}/package/ruvovynConfigVersion.cmake
  DESTINATION ${RUVO_CMAKE_DESTINATION})

# The file finds its prefix from where it lies, so `--prefix` may move it.
file(RELATIVE_PATH RUVO_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" RUVO_PC_TO_PREFIX "${RUVO_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/ruvovyn.pc.in ${PROJECT_BINARY_DIR}/package/ruvovyn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ruvovyn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
