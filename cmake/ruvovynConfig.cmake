# The ruvo-vyn package: the imported target ruvovyn::ruvovyn with the include
# root and what the installed headers include (glog, libnop).
include(CMakeFindDependencyMacro)
find_dependency(glog)

# libnop is header-only and ships no package of its own.
find_path(RUVOVYN_NOP_INCLUDE_DIR nop/serializer.h)
if(NOT RUVOVYN_NOP_INCLUDE_DIR)
  set(${CMAKE_FIND_PACKAGE_NAME}_FOUND FALSE)
  set(${CMAKE_FIND_PACKAGE_NAME}_NOT_FOUND_MESSAGE "the headers of libnop (nop/serializer.h) are missing")
  return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/ruvovynTargets.cmake")
set_property(TARGET ruvovyn::ruvovyn APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${RUVOVYN_NOP_INCLUDE_DIR}")
