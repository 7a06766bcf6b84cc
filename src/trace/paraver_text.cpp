/*
 * Builds the small text pieces of a Paraver trace and puts a finished pair of texts on disk. The
 * label helpers only join strings. WriteTraceFiles takes texts its callers have built whole in
 * memory and stops at the first file that fails.
 */
#include "trace/paraver_text.h"

#include <ctime>

#include <glog/logging.h>

#include "io/file_replace.h"

namespace ruvo::trace {

std::string ParaverDate(TraceClock::time_point when, bool with_time_of_day) {
  const std::time_t seconds = TraceClock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  // tm_mon counts from 0 and tm_year from 1900, so 5 March 2024 gives "5/3/24 at ".
  std::string text = std::to_string(local.tm_mday) + "/" + std::to_string(local.tm_mon + 1) + "/" +
                     std::to_string(local.tm_year % 100) + " at ";
  if (!with_time_of_day) return text + "12:00";
  return text + std::to_string(local.tm_hour) + ":" + std::to_string(local.tm_min);
}

std::string RowHeading(const std::string& level, int64_t size) {
  return "LEVEL " + level + "     SIZE " + std::to_string(size) + "\n";
}

std::string ModuleText(const char* kind) { return std::string("Mod::") + (kind ? kind : "???"); }

std::string UnitText(const char* kind, int64_t index) {
  return std::string(kind ? kind : "Unknown") + "<" + std::to_string(index) + ">";
}

bool WriteTraceFiles(const std::filesystem::path& dir, const std::string& name,
                     const std::string& prv, const std::string& row) {
  const std::string base = io::SafeFileName(name);
  for (const auto& [suffix, text] : {std::pair{".trace.prv", &prv}, std::pair{".trace.row", &row}}) {
    const std::string path = (dir / (base + suffix)).string();
    // The .prv file goes first, so a failure on it leaves the .row file untouched.
    if (!io::WriteFileReplacing(path, *text)) {
      LOG(WARNING) << "Couldn't open " << path << " for writing";
      return false;
    }
  }
  return true;
}

}  // namespace ruvo::trace
