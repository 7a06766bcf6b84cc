#pragma once
// Which solution checkpoints a run writes or reads. A configured checkpoint
// names one point of the run ("initial", "flattened", "spreaded_scs", "pre"
// followed by a chunk number, a chunk number alone) or a set ("all",
// "optimized"); a chunk checkpoint also covers "initial", "flattened" and
// every earlier chunk: "pre" k the pre-phase chunks up to k, k alone every
// pre-phase chunk and the main-phase chunks up to k. Empty covers nothing.

#include <cstdint>
#include <string>

namespace ruvo::compile::schedule {

// Whether the configured checkpoint covers the point named. A chunk number
// beyond 32 bits throws std::out_of_range "stoi".
bool checkpoint_hit(const std::string& configured, const std::string& name);

// The chunk number as it appears in checkpoint names: at least five digits,
// zero-padded on the left.
std::string FormatChunkNumber(int32_t number);

// The checkpoint file of a scheduler name and a point, in the working
// directory. A name that would leave that directory (a path separator, a
// NUL, "." or "..") has the offending parts replaced by "_".
std::string CheckpointPath(const std::string& scheduler_name, const std::string& checkpoint);

}  // namespace ruvo::compile::schedule
