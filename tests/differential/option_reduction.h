#pragma once
// One-step simplifications of a configuration text (without `target` and
// `compiler_workers`): a key dropped with the lines indented under it, or a
// value moved toward the default road (Fast mode, one partition, no batch
// cutting, one iteration, larger tiles).

#include <string>
#include <vector>

namespace ruvo::differential {

// The simpler texts, the dropped keys first.
std::vector<std::string> SimplerConfigs(const std::string& config);

}  // namespace ruvo::differential
