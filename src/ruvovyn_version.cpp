#include "ruvovyn_version.h"

namespace ruvo {

// The build defines the version numbers and the seven-character commit id.
std::string RuvoVynVersionInternal::AsString() {
  return std::string("ruvo-vyn") + " v" + std::to_string(unsigned{RUVO_VERSION_MAJOR}) + "." +
         std::to_string(unsigned{RUVO_VERSION_MINOR}) + "." + std::to_string(unsigned{RUVO_VERSION_PATCH}) +
         "+git=" + RUVO_GIT_COMMIT;
}

std::string GetRuvovynVersionStr() { return RuvoVynVersionInternal::AsString(); }

}  // namespace ruvo
