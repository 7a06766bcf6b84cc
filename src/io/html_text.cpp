/*
 * Escapes in one pass over the input, so the ampersands it emits are not escaped again.
 */
#include "io/html_text.h"

namespace ruvo::io {

std::string HtmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace ruvo::io
