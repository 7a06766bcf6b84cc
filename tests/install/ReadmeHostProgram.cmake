# The README shows the host program that the install test builds and runs,
# so its copy cannot drift from a program that compiles.
# In: SOURCE_DIR.
file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${SOURCE_DIR}/examples/host_program.cpp program)
string(FIND "${readme}" "```cpp\n${program}```" at)
if(at EQUAL -1)
  message(FATAL_ERROR "README.md does not hold examples/host_program.cpp as it is, in a ```cpp block")
endif()
