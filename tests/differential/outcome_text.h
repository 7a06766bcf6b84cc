#pragma once
// How the harness reads a failure text: whether a refusal is one a host can
// act on or leaks the compiler's insides, and the form that groups equal
// failures whatever the ids and numbers in them.

#include <exception>
#include <set>
#include <string>

namespace ruvo::differential {

// A refusal that names no limit of the input but an invariant or a library
// routine: "Check failed: ", a mangled type name, "map::at", a cycle in the
// topological sort, an empty text and the like.
bool IsInternalMessage(const std::string& message);

// The text of an exception on one line, prefixed with its type when that is
// not one of the two a refusal is thrown as.
std::string ExceptionText(const std::exception& e);

// Every whole word of the message that is one of `names` becomes "T", and a
// list of them one "T": the refusals of one limit group together whichever
// of the model's layers and tensors they name.
std::string WithoutNames(const std::string& message, const std::set<std::string>& names);

// Digits runs become "#" so that messages differing only in ids and
// numbers group together; at most 240 characters.
std::string Normalise(const std::string& message);

}  // namespace ruvo::differential
