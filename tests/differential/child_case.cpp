/*
 * Starts this executable again for one case and turns whatever becomes of the child into a
 * CaseResult. RunChild sends the child's output to two files, polls until it exits or the deadline
 * passes, then reads and removes the files. A signal or a nonzero exit code takes precedence over
 * anything printed; only a clean exit has its output searched for an outcome line. AbortReason
 * picks from standard error the line that best tells why the child ended.
 */
#include "differential/child_case.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "differential/text_lines.h"

extern char** environ;

namespace ruvo::differential {
namespace {

using Clock = std::chrono::steady_clock;

// How often a waiting worker looks at its child.
constexpr auto kPoll = std::chrono::milliseconds(20);

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// A glog line without its time, thread and level: "F1217 02:33:01.1 77 a.cpp:9] text" -> "a.cpp:9] text".
std::string WithoutLogPrefix(const std::string& line) {
  // The digit after the level letter is what marks a log line: "Failed to open" starts with F but
  // is returned whole.
  if (line.size() < 2 || std::string("FEWI").find(line[0]) == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[1]))) return line;
  const size_t bracket = line.find("] ");
  if (bracket == std::string::npos) return line;
  // The last space before the bracket precedes the file name. Without such a space rfind gives
  // npos, and npos + 1 wraps to 0, which keeps the whole line.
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
      // The address changes between runs; cutting it lets equal failures give equal text, as in
      // "AddressSanitizer: heap-buffer-overflow".
      if (const size_t on = reason.find(" on address"); on != std::string::npos) reason.resize(on);
      // Looks at no more than the 39 lines after the report's heading, and adds nothing when none
      // of them names a project path.
      for (size_t j = i + 1; j < lines.size() && j < i + 40; ++j) {
        if (lines[j].find(" in ") != std::string::npos &&
            (lines[j].find("/src/") != std::string::npos || lines[j].find("/vyn/") != std::string::npos)) {
          // Skipping three of the four characters of " in " keeps its last space, which separates
          // "at" from the function.
          reason += " at" + lines[j].substr(lines[j].find(" in ") + 3);
          break;
        }
      }
      return reason;
    }
    if (line.find("runtime error:") != std::string::npos) return line;
  }
  // The marks are tried in order of preference over all lines, so a failed check wins over a
  // "terminate called" printed before it.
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

}  // namespace

std::filesystem::path ScratchDirectory(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
  // mkdtemp writes the chosen name over the X's in pattern, which is why pattern is returned.
  // Nothing here removes the directory.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a scratch directory: " + pattern);
  return pattern;
}

CaseResult RunChild(const std::string& self, const std::vector<std::string>& args, const std::string& stem,
                    int timeout) {
  const std::string out = stem + ".out", err = stem + ".err";
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // Files rather than pipes: a child that prints a lot cannot block on a full pipe while the
  // parent only polls.
  posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The pointers borrow from self and args, which outlive the spawn call; the list must end in a
  // null pointer.
  std::vector<char*> argv = {const_cast<char*>(self.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (spawned != 0) return {"ABORT", std::string("could not start the case: ") + std::strerror(spawned)};
  const auto deadline = Clock::now() + std::chrono::seconds(timeout);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The killed child is still waited for, so that no zombie stays behind and its files are
      // removed only after it has ended.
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
  // Tested first, because WEXITSTATUS has a meaning only for a child that exited by itself.
  if (WIFSIGNALED(status)) {
    return {"ABORT", "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")" +
                         (reason.empty() ? "" : ": " + reason)};
  }
  if (WEXITSTATUS(status) != 0) {
    return {"ABORT", "exit code " + std::to_string(WEXITSTATUS(status)) + (reason.empty() ? "" : ": " + reason)};
  }
  // Other printed lines are passed over and the first outcome line counts. The word must fill the
  // line or be followed by a space: "REFUSED quantizer: x" gives REFUSED with the detail
  // "quantizer: x".
  for (const std::string& line : Lines(printed)) {
    for (const char* outcome : kOutcomes) {
      const std::string word = outcome;
      if (line == word) return {word, ""};
      if (StartsWith(line, word + " ")) return {word, line.substr(word.size() + 1)};
    }
  }
  return {"ABORT", "the case printed no outcome"};
}

}  // namespace ruvo::differential
