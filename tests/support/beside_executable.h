#pragma once
// The build names the files a test reads relative to the test executable's
// directory: an absolute path in a compile definition names the clone, and
// another clone could not take the object file from the shared compiler cache.

#include <filesystem>

namespace ruvo::testing {

inline std::filesystem::path BesideExecutable(const char* relative) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / relative;
}

}  // namespace ruvo::testing
