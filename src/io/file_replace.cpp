/*
 * Replaces a file by completing a sibling temporary and renaming it over the target, and makes
 * single path components out of arbitrary names.
 */
#include "io/file_replace.h"

#include <fstream>

namespace ruvo::io {

std::filesystem::path TemporaryOf(const std::filesystem::path& path) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  return temporary;
}

ReplaceResult ReplaceFile(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path temporary = TemporaryOf(path);
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    if (!file) return {ReplaceFailure::kOpen, {}};
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes buffered bytes, so the check below also catches errors that appear only
    // then.
    file.close();
    if (!file) {
      // The non-throwing overload keeps a failed cleanup from hiding the write failure being
      // returned.
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
      return {ReplaceFailure::kWrite, {}};
    }
  }
  std::error_code error;
  std::filesystem::rename(temporary, path, error);
  if (error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return {ReplaceFailure::kRename, error};
  }
  return {};
}

bool WriteFileReplacing(const std::string& path, std::string_view bytes) {
  return ReplaceFile(path, bytes).failure == ReplaceFailure::kNone;
}

std::string SafeFileName(std::string name) {
  // Checking before the replacement is enough, since the loop only introduces underscores and
  // cannot produce either dot name.
  if (name == "." || name == "..") return "_";
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return name;
}

}  // namespace ruvo::io
