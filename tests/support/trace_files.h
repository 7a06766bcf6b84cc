#pragma once
// Reading back what a tracer wrote, and the fixed dates the tests dump on.

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "trace/paraver_text.h"

namespace ruvo::testing {

inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The local time given, as the tracers read it back with localtime_r.
inline trace::TraceClock::time_point LocalTime(int year, int month, int day, int hour, int minute) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_isdst = -1;
  return trace::TraceClock::from_time_t(std::mktime(&local));
}

}  // namespace ruvo::testing
