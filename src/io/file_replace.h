#pragma once
// Writing a file so that a failed write never leaves a half file under the
// real name, and file names built from model data that stay in the directory
// they are meant for.

#include <string>
#include <string_view>

namespace ruvo::io {

// Writes bytes to path + ".tmp" and renames that to path. False, with the
// temporary removed, when the file cannot be opened, written or renamed.
bool WriteFileReplacing(const std::string& path, std::string_view bytes);

// The name with every "/" and NUL replaced by "_", and "_" for a
// name that is "." or "..".
std::string SafeFileName(std::string name);

}  // namespace ruvo::io
