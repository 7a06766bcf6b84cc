#pragma once
// Process-wide switches read from the environment when the library is loaded
// and never changed afterwards: being set, to any value, turns each on.

#include <cstdlib>

namespace ruvo::flags {

// RUVO_PROFILING: every interpreter run ends with a timing table in the log.
inline const bool kProfileMode = std::getenv("RUVO_PROFILING") != nullptr;

// RUVO_QUANTIZER_DEBUG_DUMP: the quantizer writes its observers' state into
// "qtzer_dump.json".
inline const bool kQuantizerDebugDump = std::getenv("RUVO_QUANTIZER_DEBUG_DUMP") != nullptr;

}  // namespace ruvo::flags
