#pragma once
// One run of this executable's `case` command in a child process under a
// time limit: an abort or a hang of the child is an outcome like any other.

#include <filesystem>
#include <string>
#include <vector>

#include "differential/case_runner.h"

namespace ruvo::differential {

// `args` follow the executable's path ("case", the seed, flags); the
// child's output goes to `stem`.out and `stem`.err, removed after. The
// outcome line the child printed, else ABORT with what ended it, or
// TIMEOUT after `timeout` seconds.
CaseResult RunChild(const std::string& self, const std::vector<std::string>& args, const std::string& stem,
                    int timeout);

// A fresh directory for the children's files, named from `prefix`.
// Throws std::runtime_error when it cannot be made.
std::filesystem::path ScratchDirectory(const std::string& prefix);

}  // namespace ruvo::differential
