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

// A message streamed like a glog message, for RUVO_REFUSE.
struct MessageText {
  std::ostringstream stream;
  template <typename T>
  MessageText& operator<<(const T& value) {
    stream << value;
    return *this;
  }
};

// Throws std::invalid_argument with the text: a refusal where a fatal log
// message would have ended the process.
[[noreturn]] void Refuse(const MessageText& text);

// Passes that work on one function refuse a module of zero or several.
void CheckSingleFunction(const ir::InternalModule& mod);

}  // namespace ruvo::compile

// The statement forms of CheckIr for checks written as glog checks and
// messages: the message is streamed, and built only when the check fails.
//   RUVO_REFUSE("Unsupported node: " << name);
//   RUVO_CHECK_INPUT(node.groups >= 1, "convolution " << id << " needs a group");
//   RUVO_CHECK_INPUT_OP(a, ==, b, "...");  // "a == b (1 vs. 2) ..."
#define RUVO_REFUSE(message) ::ruvo::compile::Refuse(::ruvo::compile::MessageText{} << message)

#define RUVO_CHECK_INPUT(condition, message)                      \
  do {                                                            \
    if (!(condition)) {                                           \
      std::ostringstream ruvo_message_;                           \
      ruvo_message_ << message;                                   \
      ::ruvo::compile::RefuseIr(#condition, ruvo_message_.str()); \
    }                                                             \
  } while (false)

#define RUVO_CHECK_INPUT_OP(a, op, b, message)                                     \
  do {                                                                             \
    const auto& ruvo_a_ = (a);                                                     \
    const auto& ruvo_b_ = (b);                                                     \
    if (!(ruvo_a_ op ruvo_b_)) {                                                   \
      std::ostringstream ruvo_condition_, ruvo_message_;                           \
      ruvo_condition_ << #a " " #op " " #b " (" << ruvo_a_ << " vs. " << ruvo_b_ << ")"; \
      ruvo_message_ << message;                                                    \
      ::ruvo::compile::RefuseIr(ruvo_condition_.str(), ruvo_message_.str());       \
    }                                                                              \
  } while (false)
