#pragma once
// Buffer dumps of the simulator driver: raw files and their hex text form.

#include <cstdint>
#include <filesystem>
#include <string>

namespace ruvo::sim::detail {

// One line per 16 bytes: the offset as 8 upper-case hex digits, "/", the
// bytes as 2-digit hex separated by spaces, ";" and a line feed. The last
// line is shorter when size is not a multiple of 16.
std::string DumpAsText(const uint8_t* bytes, int64_t size);

// Writes bytes under a temporary name and renames it into place; throws
// std::runtime_error naming the file when either step fails.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace ruvo::sim::detail
