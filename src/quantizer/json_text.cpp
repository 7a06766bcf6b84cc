/*
 * Builds the literal in one pass over the bytes of the string.
 */
#include "quantizer/json_text.h"

#include <cstdio>

namespace ruvo::quantizer {

std::string JsonQuoted(const std::string& s) {
  std::string text = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      text += escaped;
    } else {
      text += c;
    }
  }
  return text + "\"";
}

}  // namespace ruvo::quantizer
