#include "differential/case_pool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "differential/case_runner.h"
#include "differential/model_generator.h"
#include "differential/outcome_text.h"

extern char** environ;

namespace ruvo::differential {
namespace {

using Clock = std::chrono::steady_clock;

// Reproducers listed per distinct failure: failures that group alike may
// still have different causes.
constexpr size_t kReproducers = 5;

// How often a waiting worker looks at its child.
constexpr auto kPoll = std::chrono::milliseconds(20);

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A glog line without its time, thread and level: "F1217 02:33:01.1 77 a.cpp:9] text" -> "a.cpp:9] text".
std::string WithoutLogPrefix(const std::string& line) {
  if (line.size() < 2 || std::string("FEWI").find(line[0]) == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[1]))) return line;
  const size_t bracket = line.find("] ");
  if (bracket == std::string::npos) return line;
  const size_t file = line.rfind(' ', bracket);
  return line.substr(file + 1);
}

// What ended a child, from its standard error: the sanitizer's report with
// the first frame in the project, a fatal check, or an uncaught exception.
std::string AbortReason(const std::string& err) {
  const std::vector<std::string> lines = Lines(err);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const size_t at = line.find("ERROR: ");
    if (at != std::string::npos && line.find("Sanitizer") != std::string::npos) {
      std::string reason = line.substr(at + 7);
      if (const size_t on = reason.find(" on address"); on != std::string::npos) reason.resize(on);
      for (size_t j = i + 1; j < lines.size() && j < i + 40; ++j) {
        if (lines[j].find(" in ") != std::string::npos &&
            (lines[j].find("/src/") != std::string::npos || lines[j].find("/vyn/") != std::string::npos)) {
          reason += " at" + lines[j].substr(lines[j].find(" in ") + 3);
          break;
        }
      }
      return reason;
    }
    if (line.find("runtime error:") != std::string::npos) return line;
  }
  for (const char* mark : {"Check failed", "terminate called", "what():"}) {
    for (const std::string& line : lines) {
      if (line.find(mark) != std::string::npos) return WithoutLogPrefix(line);
    }
  }
  for (const std::string& line : lines) {
    if (StartsWith(line, "F") && line.size() > 1 && std::isdigit(static_cast<unsigned char>(line[1]))) {
      return WithoutLogPrefix(line);
    }
  }
  return "";
}

// One case in a child process; the outcome line it printed, or what ended it.
CaseResult RunChild(const std::string& self, uint64_t seed, const std::filesystem::path& scratch, int timeout) {
  const std::string stem = (scratch / std::to_string(seed)).string();
  const std::string out = stem + ".out", err = stem + ".err";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string seed_text = std::to_string(seed);
  char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("case"), const_cast<char*>(seed_text.c_str()),
                  nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return {"ABORT", std::string("could not start the case: ") + std::strerror(spawned)};
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      std::filesystem::remove(out);
      std::filesystem::remove(err);
      return {"TIMEOUT", "after " + std::to_string(timeout) + " s"};
    }
    std::this_thread::sleep_for(kPoll);
  }
  const std::string printed = ReadFile(out), errors = ReadFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  const std::string reason = AbortReason(errors);
  if (WIFSIGNALED(status)) {
    return {"ABORT", "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")" +
                         (reason.empty() ? "" : ": " + reason)};
  }
  if (WEXITSTATUS(status) != 0) {
    return {"ABORT", "exit code " + std::to_string(WEXITSTATUS(status)) + (reason.empty() ? "" : ": " + reason)};
  }
  for (const std::string& line : Lines(printed)) {
    for (const char* outcome : kOutcomes) {
      const std::string word = outcome;
      if (line == word) return {word, ""};
      if (StartsWith(line, word + " ")) return {word, line.substr(word.size() + 1)};
    }
  }
  return {"ABORT", "the case printed no outcome"};
}

// Cases that failed alike: the same outcome and normalised text.
struct Group {
  std::vector<uint64_t> seeds;
  std::string example;
};

class Tally {
 public:
  void Add(uint64_t seed, const CaseResult& result) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++counts_[result.outcome];
    ++total_;
    if (result.outcome == "EQUAL") return;
    Group& group = groups_[{result.outcome, Normalise(result.detail)}];
    group.seeds.push_back(seed);
    if (group.example.empty()) group.example = result.detail;
    if (result.outcome != "REFUSED") std::cerr << "seed " << seed << ": " << result.Line() << std::endl;
  }

  void Print(double minutes, unsigned workers, int timeout) const {
    std::printf("ruvo_diff: %zu cases in %.1f min on %u workers, %d s per case\n", total_, minutes, workers, timeout);
    for (const char* outcome : kOutcomes) std::printf("  %-17s %zu\n", outcome, Count(outcome));
    std::printf("  refused share     %.1f%%\n", total_ == 0 ? 0.0 : 100.0 * static_cast<double>(Count("REFUSED")) / total_);
    std::printf("refusal messages (count, normalised message, smallest reproducer):\n");
    for (const auto& [key, group] : groups_) {
      if (key.first != "REFUSED") continue;
      std::printf("  %5zu  %s\n         ruvo_diff case %llu\n", group.seeds.size(), key.second.c_str(),
                  static_cast<unsigned long long>(Smallest(group, 1).front()));
    }
    std::printf("distinct failures:\n");
    std::vector<uint64_t> failing;
    for (const auto& [key, group] : groups_) {
      if (key.first == "REFUSED") continue;
      std::printf("  %s x%zu: %s\n", key.first.c_str(), group.seeds.size(), group.example.c_str());
      for (const uint64_t seed : Smallest(group, kReproducers)) {
        std::printf("    ruvo_diff case %llu   # %s\n", static_cast<unsigned long long>(seed), CaseSummary(seed).c_str());
      }
      failing.insert(failing.end(), group.seeds.begin(), group.seeds.end());
    }
    if (failing.empty()) {
      std::printf("  none\n");
      return;
    }
    std::sort(failing.begin(), failing.end());
    std::printf("failing seeds:");
    for (const uint64_t seed : failing) std::printf(" %llu", static_cast<unsigned long long>(seed));
    std::printf("\n");
  }

  std::vector<uint64_t> Failing() const {
    std::vector<uint64_t> failing;
    for (const auto& [key, group] : groups_) {
      if (key.first != "REFUSED") failing.insert(failing.end(), group.seeds.begin(), group.seeds.end());
    }
    std::sort(failing.begin(), failing.end());
    return failing;
  }

 private:
  size_t Count(const std::string& outcome) const {
    const auto it = counts_.find(outcome);
    return it == counts_.end() ? 0 : it->second;
  }

  // The seeds of the group whose models have the fewest layers, at most `n`.
  static std::vector<uint64_t> Smallest(const Group& group, size_t n) {
    std::vector<std::pair<size_t, uint64_t>> ranked;
    for (const uint64_t seed : group.seeds) ranked.emplace_back(GenerateModel(seed).layers.size(), seed);
    std::sort(ranked.begin(), ranked.end());
    std::vector<uint64_t> seeds;
    for (size_t i = 0; i < ranked.size() && i < n; ++i) seeds.push_back(ranked[i].second);
    return seeds;
  }

  mutable std::mutex mutex_;
  std::map<std::string, size_t> counts_;
  std::map<std::pair<std::string, std::string>, Group> groups_;
  size_t total_ = 0;
};

// Hands out the plan's seeds, or counts up from 1 until the time is over.
class SeedSource {
 public:
  explicit SeedSource(const RunPlan& plan)
      : plan_(plan),
        deadline_(Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(plan.minutes * 60000))) {}

  bool Next(uint64_t& seed) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (plan_.seeds.empty()) {
      if (Clock::now() >= deadline_) return false;
      seed = ++last_;
      return true;
    }
    if (next_ == plan_.seeds.size()) return false;
    seed = plan_.seeds[next_++];
    return true;
  }

 private:
  const RunPlan& plan_;
  Clock::time_point deadline_;
  std::mutex mutex_;
  size_t next_ = 0;
  uint64_t last_ = 0;
};

}  // namespace

int RunCases(const RunPlan& plan, const std::string& self) {
  // The cases run side by side: one thread each for OpenMP.
  setenv("OMP_NUM_THREADS", "1", 0);
  std::string pattern = (std::filesystem::temp_directory_path() / "ruvo_diff_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory: " + pattern);
  const std::filesystem::path scratch = pattern;
  const auto start = Clock::now();
  Tally tally;
  SeedSource source(plan);
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < std::max(1u, plan.workers); ++w) {
    workers.emplace_back([&] {
      uint64_t seed = 0;
      while (source.Next(seed)) tally.Add(seed, RunChild(self, seed, scratch, plan.timeout_seconds));
    });
  }
  for (auto& worker : workers) worker.join();
  std::filesystem::remove_all(scratch);
  const double minutes = std::chrono::duration<double>(Clock::now() - start).count() / 60;
  tally.Print(minutes, std::max(1u, plan.workers), plan.timeout_seconds);
  std::vector<uint64_t> known = plan.known_failures;
  std::sort(known.begin(), known.end());
  if (tally.Failing() == known) return 0;
  if (!known.empty()) std::printf("the failing seeds are not the known failures\n");
  return 1;
}

}  // namespace ruvo::differential
