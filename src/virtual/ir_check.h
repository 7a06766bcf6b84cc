#pragma once
// Refusals of a module that came from a host. They carry the text a fatal
// check would log ("Check failed: ", the condition, the compared values and
// the message) but reach the caller as std::invalid_argument, so a bad model
// stops its compile without ending the host's process.

#include <sstream>
#include <string>

#include "ir/graph.h"

namespace ruvo::compile {

// Throws std::invalid_argument "Check failed: " + condition [+ " " + message].
[[noreturn]] void RefuseIr(const std::string& condition, const std::string& message);

inline void CheckIr(bool ok, const char* condition, const std::string& message) {
  if (!ok) RefuseIr(condition, message);
}

template <typename A, typename B>
void CheckIrEq(const A& a, const B& b, const char* condition, const std::string& message) {
  if (a == b) return;
  std::ostringstream text;
  text << condition << " (" << a << " vs. " << b << ")";
  RefuseIr(text.str(), message);
}

// Passes that work on one function refuse a module of zero or several.
void CheckSingleFunction(const ir::InternalModule& mod);

}  // namespace ruvo::compile
