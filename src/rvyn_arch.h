#pragma once
// Architecture queries for hosts: whether an architecture supports an
// operator, and one of its parameters as text. Each parses the architecture
// text on every call; the plain C forms serve hosts that pass C strings.

#include <cstdint>
#include <optional>
#include <string>

namespace ruvo {

// False when the text does not describe an architecture (the parser has then
// written its message). Only the olvet1 variant lacks an operator:
// "TransposedConv2d". Throws yaml-cpp's parser exception for text that is
// not YAML.
bool ArchSupportsOperator(const std::string& arch, const std::string& op);

// The decimal text of one of the 29 integer parameters, named by its field
// name; empty for any other key or a text that describes no architecture.
// Throws yaml-cpp's parser exception for text that is not YAML.
std::optional<std::string> QueryArchParameter(const std::string& arch, const std::string& key);

}  // namespace ruvo

// Neither throws. A null argument or text that is not YAML counts as a text
// that describes no architecture.
extern "C" {

// 1 when supported, else 0.
int ArchSupportsOperator_Py(const char* arch, const char* op);

// Writes the value into out as strncpy does with the bound out_len, always
// leaving a terminating zero within the out_len bytes (a longer value is cut),
// and returns 0; without a value zeroes the out_len bytes and returns 1.
// 21 bytes hold every value.
int QueryArchParameter_Py(const char* arch, const char* key, char* out, uint64_t out_len);
}
