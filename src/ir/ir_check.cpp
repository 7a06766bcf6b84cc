/*
 * Turns a failed check on a module into an exception carrying its text.
 */
#include "ir/ir_check.h"

#include <stdexcept>

namespace ruvo::compile {

void RefuseIr(const std::string& condition, const std::string& message) {
  std::string text = "Check failed: " + condition;
  if (!message.empty()) text += " " + message;
  throw std::invalid_argument(text);
}

void Refuse(const MessageText& text) { throw std::invalid_argument(text.stream.str()); }

void CheckSingleFunction(const ir::InternalModule& mod) {
  // Two functions give "Check failed: mod.functions.size() == 1 (2 vs. 1)", a blank and the
  // message.
  CheckIrEq(mod.functions.size(), size_t{1}, "mod.functions.size() == 1",
            "Received more than 1 IR functions in the module");
}

}  // namespace ruvo::compile
