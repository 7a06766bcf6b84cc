/*
 * Decides whether a configured checkpoint covers a point of the run, by comparing chunk numbers
 * once the fixed names are dealt with, and builds the names of checkpoint files.
 */
#include "virtual/scheduling/checkpoint_name.h"

#include <cctype>
#include <sstream>
#include <utility>

#include "io/file_replace.h"

namespace ruvo::compile::schedule {
namespace {

// (main-phase number, pre-phase number); 0 where the name has none.
std::pair<int32_t, int32_t> Classify(const std::string& name) {
  const auto is_digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  if (name.size() > 3 && name.compare(0, 3, "pre") == 0 && is_digit(name[3])) {
    return {0, std::stoi(name.substr(3))};
  }
  // std::stoi stops at the first non-digit and accepts leading zeros, so "00012" gives 12.
  if (!name.empty() && is_digit(name[0])) return {std::stoi(name), 0};
  return {0, 0};
}

}  // namespace

bool checkpoint_hit(const std::string& configured, const std::string& name) {
  if (configured == name) return true;
  if (configured == "all" || configured == "optimized") return true;
  if (configured == "flattened" && name == "initial") return true;
  const auto [cm, cp] = Classify(configured);
  const auto [nm, np] = Classify(name);
  if (name == "initial" || name == "flattened") return cm != 0 || cp != 0;
  // "pre5" covers "pre3" but not "pre6" or any main-phase chunk. "00012" covers "pre6", because
  // the pre-phase comes first, and "00007", but not "00013".
  return (cp != 0 && np != 0 && cp >= np) || (cm != 0 && np != 0) ||
         (cm != 0 && nm != 0 && cm >= nm);
}

std::string FormatChunkNumber(int32_t number) {
  std::ostringstream text;
  text.width(5);
  text.fill('0');
  // The width pads but never cuts: 12 becomes "00012", 123456 stays whole.
  text << number;
  return text.str();
}

std::string CheckpointPath(const std::string& scheduler_name, const std::string& checkpoint) {
  return io::SafeFileName(scheduler_name + ".solution." + checkpoint);
}

}  // namespace ruvo::compile::schedule
