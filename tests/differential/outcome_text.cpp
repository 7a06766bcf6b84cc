/*
 * Turns a caught exception into one line of text, judges whether that text speaks of the
 * compiler's insides, and reduces it to a form that groups equal failures. The type prefix
 * ExceptionText adds can itself match a mark in IsInternalMessage. WithoutNames compares whole
 * words, so it needs the message before Normalise has rewritten the digits inside names.
 */
#include "differential/outcome_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <typeinfo>

namespace ruvo::differential {
namespace {

const char* const kInternalMarks[] = {
    "Check failed",      "map::at",           "_M_range_check",      "vector::",
    "basic_string",      "bad_variant",       "bad_optional",        "bad_any_cast",
    "std::bad_alloc",    "std::out_of_range", "std::length_error",
    "Found cycles",      "topological",       "Expected previous outputs", "Unsupported node compilation",
    "failed to progress", "unknown exception", "aborted because of error in other thread", "stoi",
};

std::string Demangled(const char* name) {
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free as the deleter.
  const std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 ? text.get() : name;
}

}  // namespace

bool IsInternalMessage(const std::string& message) {
  // The part after the stage prefix ("Simulator: ") must say something.
  const size_t colon = message.find(": ");
  // "Simulator: " alone has its colon at 9 and size 11, so 9 + 2 >= 11 marks it internal, as does
  // a text with no ": ".
  if (colon == std::string::npos || colon + 2 >= message.size()) return true;
  for (const char* mark : kInternalMarks) {
    if (message.find(mark) != std::string::npos) return true;
  }
  // Itanium-mangled names, as typeid(...).name() prints them.
  static const std::regex kMangled(R"((^|[^A-Za-z])N[0-9]+ruvo|_ZN|St[0-9]+[a-z_]+)");
  return std::regex_search(message, kMangled);
}

std::string ExceptionText(const std::exception& e) {
  std::string text = e.what();
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  // Derived types pass too: a std::overflow_error stays bare, while std::out_of_range, a
  // logic_error, gets its name in front.
  if (dynamic_cast<const std::invalid_argument*>(&e) == nullptr &&
      dynamic_cast<const std::runtime_error*>(&e) == nullptr) {
    text = Demangled(typeid(e).name()) + ": " + text;
  }
  return text;
}

std::string WithoutNames(const std::string& message, const std::set<std::string>& names) {
  static const std::regex kWord(R"([A-Za-z0-9_]+)");
  std::string text;
  size_t done = 0;
  // With names a and b, "a, b overlap" becomes "T, T overlap" in this loop and "T overlap" through
  // kList.
  for (auto it = std::sregex_iterator(message.begin(), message.end(), kWord); it != std::sregex_iterator(); ++it) {
    if (names.count(it->str()) == 0) continue;
    text += message.substr(done, static_cast<size_t>(it->position()) - done) + "T";
    done = static_cast<size_t>(it->position() + it->length());
  }
  static const std::regex kList(R"(\bT(, T\b)+)");
  return std::regex_replace(text + message.substr(done), kList, "T");
}

std::string Normalise(const std::string& message) {
  // Signed and decimal numbers too: "-0.25" and "3" read alike.
  static const std::regex kNumber(R"(-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?)");
  std::string text = std::regex_replace(message, kNumber, "#");
  // Cut after the replacement, so the length of a number does not decide where the text ends.
  if (text.size() > 240) text = text.substr(0, 240) + "...";
  return text;
}

}  // namespace ruvo::differential
