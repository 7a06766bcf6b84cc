/*
 * Walks the text with find, copying the piece before each separator, then pushes the remainder, so
 * the result is never empty.
 */
#include "virtual/graph/string_split.h"

namespace ruvo::compile {

std::vector<std::string> StringSplit(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace ruvo::compile
