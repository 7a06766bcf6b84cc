#pragma once
// Runs one function of a "VerilatorSimulator" artefact on an external cycle
// simulation library loaded at run time: the inputs are laid out in one
// external memory image, each subgraph runs on a fresh instance of the
// library that takes the image over and hands it back, and the outputs are
// read out of the image at the end.

#include <cstdint>
#include <string>
#include <vector>

#include "artefact/ip_function.h"
#include "config/ccfg_enums.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::sim {

// The product of the dims, 1 for none. Throws std::invalid_argument for a
// negative dim and std::overflow_error when the product leaves 64 bits.
int64_t ShapeSize(const std::vector<int32_t>& dims);

class VerilatorSimRunner {
 public:
  // Does the whole run. The library is the file of `model` in the directory
  // RUVO_VER_LIB_DIR ("/opt/halvin" when unset), or RUVO_VERLIB_NAME for
  // Custom, made absolute against the working directory; it stays loaded.
  // `buffers` are the caller's: inputs in input order, then outputs (floats
  // for an area with quantisation parameters, bytes otherwise). Model outputs
  // that copy an input are copied first; the other outputs are written once
  // the last subgraph has run. Instance i gets the names
  // `name`_sub_i_`suffix1`, `name`_sub_i_`suffix2` and, unless `suffix3` is
  // empty, `name`_sub_i_`suffix3`.
  //
  // Throws std::invalid_argument for a model without a library, a library
  // that is not there, fewer than one lane, a negative size, offset, dim or
  // byte count, a null caller buffer, or areas of one buffer with different
  // element counts; std::out_of_range for a missing quantisation entry
  // ("map::at"), an area of fewer than four dims, a buffer index outside
  // `buffers`, or an area reaching past the image; std::runtime_error with
  // the loader's text when the library does not load or has no
  // "CreateInstance", and when an instance is not made or hands out a null
  // buffer it must fill. Every check but the instance's comes before a
  // caller buffer is written.
  VerilatorSimRunner(const vyn::Arch& arch, const std::string& name, const vyn::Function& function,
                     const std::vector<void*>& buffers, compile::VerilatorSimulationArch model,
                     const execute::AreaQuantizationMap& qtz_info, const std::string& suffix1,
                     const std::string& suffix2, const std::string& suffix3);

  // The cycles the instances reported, summed over the subgraphs.
  uint64_t GetTotalSimCycles() const { return total_cycles_; }

 private:
  uint64_t total_cycles_ = 0;
};

}  // namespace ruvo::sim
