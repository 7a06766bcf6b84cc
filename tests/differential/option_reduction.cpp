/*
 * Proposes configuration texts one edit simpler than the given one, working on lines and
 * indentation without parsing the format. SimplerConfigs first removes each line with the block
 * nested under it, then swaps single values for simpler ones from a table keyed by option name.
 * Every candidate starts from the original lines, so edits do not add up within one call.
 */
#include "differential/option_reduction.h"

#include <map>

#include "differential/text_lines.h"

namespace ruvo::differential {
namespace {

size_t Indent(const std::string& line) { return line.find_first_not_of(' '); }

// The simpler value of a key, from its current one; empty when there is none.
using Simpler = std::string (*)(const std::string& value);

std::string One(const std::string& value) { return value == "1" ? "" : "1"; }
std::string Zero(const std::string& value) { return value == "0" ? "" : "0"; }
std::string Fast(const std::string& value) { return value == "Slow" ? "Fast" : ""; }
// Twice the tile side: fewer tiles, fewer borders between them.
std::string Twice(const std::string& value) {
  const int side = std::stoi(value);
  // 8 becomes 16, and a side of 64 or more has no simpler value, so repeated reduction comes to an
  // end.
  return side >= 64 ? "" : std::to_string(2 * side);
}

const std::map<std::string, Simpler>& SimplerValues() {
  static const std::map<std::string, Simpler> kValues = {
      {"mode", Fast},
      {"partitions", One},
      {"batch_cutting_factor", One},
      {"pre_scheduling_iterations", One},
      {"main_scheduling_iterations", One},
      {"max_data_duplication", One},
      {"batch_interleave", Zero},
      {"max_tile_height", Twice},
      {"max_tile_width", Twice},
      {"max_acc_tile_height", Twice},
      {"max_acc_tile_width", Twice},
  };
  return kValues;
}

// Line `at` and the lines indented deeper below it.
std::vector<std::string> WithoutBlock(const std::vector<std::string>& lines, size_t at) {
  // Removing `scheduler_config:` has to take its indented options along, or they would be left
  // without their parent.
  size_t end = at + 1;
  while (end < lines.size() && Indent(lines[end]) > Indent(lines[at])) ++end;
  std::vector<std::string> rest(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at));
  rest.insert(rest.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  return rest;
}

}  // namespace

std::vector<std::string> SimplerConfigs(const std::string& config) {
  const std::vector<std::string> lines = Lines(config);
  std::vector<std::string> simpler;
  // An empty text would stand for the seed's own options.
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> rest = WithoutBlock(lines, i);
    if (!rest.empty()) simpler.push_back(JoinedLines(rest));
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(": ");
    // A block header such as `scheduler_config:` has no space after its colon and is skipped; its
    // options are visited as lines of their own.
    if (colon == std::string::npos) continue;
    const std::string key = lines[i].substr(Indent(lines[i]), colon - Indent(lines[i]));
    const auto rule = SimplerValues().find(key);
    if (rule == SimplerValues().end()) continue;
    const std::string value = rule->second(lines[i].substr(colon + 2));
    if (value.empty()) continue;
    std::vector<std::string> changed = lines;
    // Keeps indentation and key, so `  mode: Slow` becomes `  mode: Fast` in the same block.
    changed[i] = lines[i].substr(0, colon + 2) + value;
    simpler.push_back(JoinedLines(changed));
  }
  return simpler;
}

}  // namespace ruvo::differential
