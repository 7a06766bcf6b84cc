// The differential test of the accelerator road: random valid models under
// random valid options, compiled for "InterpreterHw" and "Simulator", must
// give the same output bytes or be refused with a clear message.
//   ruvo_diff case <seed> [--arch TEXT] [--config TEXT] [--workers N] [--model RECIPE]
//                            runs one case here and prints its outcome line;
//                            the flags replace the seed's options and model
//   ruvo_diff show <seed>    prints the case's model and options
//   ruvo_diff run [--minutes M | --seeds A-B[,C...]] [--workers W] [--timeout S] [--known-failures A[,B...]] [--outcomes FILE]
//                            runs cases in processes of their own, then counts;
//                            FILE gets every case's outcome, with artefact digests
//   ruvo_diff reduce <seed> [--arch TEXT] [--config TEXT] [--timeout S] [--minutes M]
//                            shrinks a failing case, printing it as a test's model

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>

#include "differential/case_pool.h"
#include "differential/case_reducer.h"
#include "differential/case_runner.h"
#include "differential/child_case.h"

namespace {

using ruvo::differential::RunPlan;
using ruvo::differential::ScratchDirectory;

int Usage() {
  std::cerr << "usage: ruvo_diff case <seed> [--arch TEXT] [--config TEXT] [--workers N] [--model RECIPE] | show <seed> |\n"
               "       ruvo_diff run [--minutes M | --seeds A-B[,C...]] [--workers W] [--timeout S] [--known-failures A[,B...]] [--outcomes FILE] |\n"
               "       ruvo_diff reduce <seed> [--arch TEXT] [--config TEXT] [--timeout S] [--minutes M]\n";
  return 2;
}

uint64_t Seed(const std::string& text) { return std::stoull(text); }

// "1-40,77" -> 1, 2, ..., 40, 77.
std::vector<uint64_t> SeedList(const std::string& text) {
  std::vector<uint64_t> seeds;
  for (size_t from = 0; from < text.size();) {
    size_t end = text.find(',', from);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(from, end - from);
    const size_t dash = item.find('-');
    const uint64_t first = Seed(item.substr(0, dash));
    const uint64_t last = dash == std::string::npos ? first : Seed(item.substr(dash + 1));
    for (uint64_t s = first; s <= last; ++s) seeds.push_back(s);
    from = end + 1;
  }
  return seeds;
}

// A directory of its own for the compile's listings and log files, removed after.
int RunOneCase(uint64_t seed, const ruvo::differential::OptionOverrides& overrides) {
  const std::filesystem::path dir = ScratchDirectory("ruvo_diff_case");
  setenv("GLOG_log_dir", dir.c_str(), 1);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const ruvo::differential::CaseResult result = ruvo::differential::RunCase(seed, overrides);
  std::filesystem::current_path(previous);
  std::filesystem::remove_all(dir);
  std::cout << result.Line() << std::endl;
  return 0;
}

int Run(int argc, char** argv) {
  if (argc % 2 != 0) return Usage();
  RunPlan plan;
  plan.minutes = 1;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--minutes") {
      plan.minutes = std::stod(value);
    } else if (flag == "--seeds") {
      plan.seeds = SeedList(value);
    } else if (flag == "--workers") {
      plan.workers = static_cast<unsigned>(std::stoul(value));
    } else if (flag == "--timeout") {
      plan.timeout_seconds = std::stoi(value);
    } else if (flag == "--known-failures") {
      plan.known_failures = SeedList(value);
    } else if (flag == "--outcomes") {
      plan.outcomes_file = value;
    } else {
      return Usage();
    }
  }
  return ruvo::differential::RunCases(plan, std::filesystem::canonical("/proc/self/exe").string());
}

int Reduce(int argc, char** argv) {
  if (argc % 2 != 1) return Usage();
  ruvo::differential::ReducePlan plan;
  plan.seed = Seed(argv[2]);
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--arch") {
      plan.start.arch = value;
    } else if (flag == "--config") {
      plan.start.config = value;
    } else if (flag == "--timeout") {
      plan.timeout_seconds = std::stoi(value);
    } else if (flag == "--minutes") {
      plan.minutes = std::stod(value);
    } else {
      return Usage();
    }
  }
  return ruvo::differential::ReduceCase(plan, std::filesystem::canonical("/proc/self/exe").string());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  try {
    if (command == "case" && argc >= 3 && argc % 2 == 1) {
      ruvo::differential::OptionOverrides overrides;
      for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--arch") {
          overrides.arch = argv[i + 1];
        } else if (flag == "--config") {
          overrides.config = argv[i + 1];
        } else if (flag == "--workers") {
          overrides.workers = static_cast<unsigned>(std::stoul(argv[i + 1]));
        } else if (flag == "--model") {
          overrides.model = argv[i + 1];
        } else {
          return Usage();
        }
      }
      return RunOneCase(Seed(argv[2]), overrides);
    }
    if (command == "show" && argc == 3) {
      std::cout << ruvo::differential::ShowCase(Seed(argv[2]));
      return 0;
    }
    if (command == "run") return Run(argc, argv);
    if (command == "reduce" && argc >= 3) return Reduce(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "ruvo_diff: " << e.what() << "\n";
    return 2;
  }
  return Usage();
}
