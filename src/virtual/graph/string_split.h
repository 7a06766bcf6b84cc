#pragma once
// Splitting of option texts.

#include <string>
#include <vector>

namespace ruvo::compile {

// The pieces between separators, empty ones kept: "" gives one empty piece,
// "a," gives "a" and "".
std::vector<std::string> StringSplit(const std::string& text, char separator);

}  // namespace ruvo::compile
