#pragma once
// Writing a file so that a failed write never leaves a half file under the
// real name, and file names built from model data that stay in the directory
// they are meant for.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ruvo::io {

// The step at which a replacing write failed, so callers can say which.
enum class ReplaceFailure { kNone, kOpen, kWrite, kRename };

struct ReplaceResult {
  ReplaceFailure failure = ReplaceFailure::kNone;
  std::error_code error;  // the rename's, when the rename failed
};

// path + ".tmp": where a replacing write puts the bytes before the rename.
std::filesystem::path TemporaryOf(const std::filesystem::path& path);

// Writes bytes to TemporaryOf(path) and renames that to path; after any
// failure the temporary is removed and the file under path is untouched.
ReplaceResult ReplaceFile(const std::filesystem::path& path, std::string_view bytes);

// ReplaceFile for callers that only ask whether it worked.
bool WriteFileReplacing(const std::string& path, std::string_view bytes);

// The name with every "/" and NUL replaced by "_", and "_" for a
// name that is "." or "..".
std::string SafeFileName(std::string name);

}  // namespace ruvo::io
