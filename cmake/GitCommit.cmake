# The seven-character commit id of the build; a fixed id outside a git tree.
set(RUVO_GIT_COMMIT "0000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    OUTPUT_VARIABLE _ruvo_commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE _ruvo_git_rc)
  if(_ruvo_git_rc EQUAL 0 AND _ruvo_commit MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_ruvo_commit}" 0 7 RUVO_GIT_COMMIT)
  endif()
endif()
