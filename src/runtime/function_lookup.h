#pragma once
// The function of an artefact by name, for the executors that hold several.

#include <map>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

namespace ruvo::execute {

// A name the artefact does not hold throws std::out_of_range "map::at", as
// the map's own lookup does; the log names the function and the ones held.
template <typename Function>
const Function& FunctionNamed(const std::map<std::string, Function>& functions, const std::string& name) {
  const auto found = functions.find(name);
  if (found != functions.end()) return found->second;
  std::string held;
  for (const auto& entry : functions) held += (held.empty() ? "\"" : ", \"") + entry.first + "\"";
  LOG(ERROR) << "Execute: the artefact holds no function \"" << name << "\"; it holds "
             << (held.empty() ? "none" : held);
  throw std::out_of_range("map::at");
}

}  // namespace ruvo::execute
