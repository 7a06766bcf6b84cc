#pragma once
// Pieces of the Paraver text format that every tracer writes the same way:
// the date of the header line, the row-file headings, and the pair of files
// written side by side.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ruvo::trace {

// One timed activity. data_end is kept for the caller but never written.
struct TraceRecord {
  int32_t application = 0;  // counted from 0, written from 1
  int32_t start = 0;
  int32_t end = 0;
  int32_t data_end = 0;
};

using TraceClock = std::chrono::system_clock;

// "d/m/yy at " then "12:00" or, with the clock's local time, "h:m": plain
// numbers. localtime_r, so dumps on several threads do not share a buffer.
std::string ParaverDate(TraceClock::time_point when, bool with_time_of_day);

// "LEVEL " + level padded to the Paraver column + "SIZE " + size.
std::string RowHeading(const std::string& level, int64_t size);

// "Mod::" + kind, or "Mod::???" without a kind name.
std::string ModuleText(const char* kind);
// kind + "<" + index + ">", or "Unknown<" + index + ">" without a kind name.
std::string UnitText(const char* kind, int64_t index);

// Writes dir/name + ".trace.prv" and dir/name + ".trace.row", each under a
// temporary name and renamed; name is made safe to use as a file name first.
// A file that cannot be written logs a warning naming it and gives false.
bool WriteTraceFiles(const std::filesystem::path& dir, const std::string& name,
                     const std::string& prv, const std::string& row);

// The keys of a map of modules, ordered by their printed names (byte-wise),
// equal names in key order.
template <class Map, class NameOf>
std::vector<typename Map::key_type> ModulesByName(const Map& traces, NameOf name_of) {
  std::vector<typename Map::key_type> modules;
  for (const auto& entry : traces) modules.push_back(entry.first);
  std::stable_sort(modules.begin(), modules.end(),
                   [&](const auto& a, const auto& b) { return name_of(a) < name_of(b); });
  return modules;
}

}  // namespace ruvo::trace
