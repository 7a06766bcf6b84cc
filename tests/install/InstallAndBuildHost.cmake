# Installs the library into a fresh prefix, checks its file names and soname,
# then builds the examples against the prefix as a host would, once through
# the CMake package and once through pkg-config, and runs them.
#
# In: BUILD_DIR (the library's build tree), SOURCE_DIR, WORK_DIR, CXX,
#     HOST_FLAGS (what the library's build needs of a host, e.g. sanitizers),
#     GENERATOR, MAKE_PROGRAM, LAUNCHER (may be empty), READELF.

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${command}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(lib ${prefix}/lib/libruvovyn-host-only.x86.so)
foreach(link_and_target "${lib}.1;libruvovyn-host-only.x86.so.1.3.1" "${lib};libruvovyn-host-only.x86.so.1")
  list(GET link_and_target 0 link)
  list(GET link_and_target 1 expected)
  file(READ_SYMLINK ${link} target)
  if(NOT target STREQUAL expected)
    message(FATAL_ERROR "${link} points at '${target}', not at ${expected}")
  endif()
endforeach()
execute_process(COMMAND ${READELF} -d ${lib}.1.3.1 OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
if(NOT dynamic MATCHES "Library soname: \\[libruvovyn-host-only\\.x86\\.so\\.1\\]")
  message(FATAL_ERROR "the soname is not libruvovyn-host-only.x86.so.1:\n${dynamic}")
endif()

set(examples ${SOURCE_DIR}/examples)
set(launcher "")
if(LAUNCHER)
  set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/host -B ${WORK_DIR}/cmake -G ${GENERATOR}
  -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} -DCMAKE_CXX_COMPILER=${CXX} ${launcher}
  "-DCMAKE_CXX_FLAGS=${HOST_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix} -DRUVO_EXAMPLES_DIR=${examples})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run(${WORK_DIR}/cmake/ruvo_example ${WORK_DIR}/cmake/traces)
run(${WORK_DIR}/cmake/host_program)

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs ruvovyn OUTPUT_VARIABLE flags
  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(flags UNIX_COMMAND "${flags}")
separate_arguments(host_flags UNIX_COMMAND "${HOST_FLAGS}")
file(MAKE_DIRECTORY ${WORK_DIR}/pkg-config)
run(${LAUNCHER} ${CXX} ${host_flags} ${examples}/ruvo_example.cpp ${flags} -o ${WORK_DIR}/pkg-config/ruvo_example)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/lib
  ${WORK_DIR}/pkg-config/ruvo_example ${WORK_DIR}/pkg-config/traces)
