/*
 * Makes names fit for DOT text: DotId returns a plain identifier as it is and quotes the rest
 * through QuotedText.
 */
#include "virtual/names/dot_text.h"

#include <algorithm>
#include <set>

namespace ruvo::compile {
namespace {

bool IsPlainDotId(const std::string& s) {
  const auto is_digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  // Bytes from 0x80 up count as letters, so UTF-8 names stay plain; the unsigned parameter keeps
  // them from comparing as negative.
  const auto is_letter = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
  };
  if (s.empty()) return false;
  // All digits make a numeral: "12" stays plain, while "12a" fails the letter test below and is
  // quoted.
  if (std::all_of(s.begin(), s.end(), is_digit)) return true;
  if (!is_letter(s[0])) return false;
  if (!std::all_of(s.begin(), s.end(),
                   [&](unsigned char c) { return is_letter(c) || is_digit(c); })) {
    return false;
  }
  std::string lower;
  // DOT keywords ignore case, so "Node" must be quoted too.
  for (unsigned char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  static const std::set<std::string> kKeywords = {"node",    "edge",     "graph",
                                                  "digraph", "subgraph", "strict"};
  return kKeywords.count(lower) == 0;
}

}  // namespace

std::string QuotedText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string DotId(const std::string& s) {
  if (IsPlainDotId(s)) return s;
  // Appending, not operator+ on a temporary: GCC 12 at -O3 misreads that
  // as an overlapping copy.
  std::string quoted = "\"";
  quoted += QuotedText(s);
  quoted += '"';
  return quoted;
}

}  // namespace ruvo::compile
