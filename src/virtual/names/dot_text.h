#pragma once
// Names and labels in Graphviz text. Names come from model files: anything
// that is not a plain DOT identifier is quoted and escaped, so that a crafted
// name cannot close a string and add attributes of its own; plain names come
// out byte for byte.

#include <string>

namespace ruvo::compile {

// Text inside a double-quoted DOT string: '"' and '\' get a backslash.
std::string QuotedText(const std::string& s);

// The name itself when it is a plain DOT identifier, else quoted.
std::string DotId(const std::string& s);

}  // namespace ruvo::compile
