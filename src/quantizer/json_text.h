#pragma once
// Text of the quantizer's JSON outputs.

#include <string>

namespace ruvo::quantizer {

// A JSON string literal: quotes, backslashes and control characters escaped,
// plain ids byte for byte.
std::string JsonQuoted(const std::string& s);

}  // namespace ruvo::quantizer
