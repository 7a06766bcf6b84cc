#pragma once
// The library's version text: "ruvo-vyn v<major>.<minor>.<patch>+git=<commit>".

#include <string>

namespace ruvo {

struct RuvoVynVersionInternal {
  static std::string AsString();
};

std::string GetRuvovynVersionStr();

}  // namespace ruvo
