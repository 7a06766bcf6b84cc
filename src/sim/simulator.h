#pragma once
// The cycle simulator as its drivers see it: the external weight and data
// images, the subgraph runs and the cycle they reached. The machine it
// drives (sim/machine.h) stays private, so a driver cannot reach into its
// memories, queues or events.

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "sim/machine.h"
#include "sim/prepared_code.h"

namespace ruvo::sim::detail {

class Simulator {
 public:
  // Throws std::invalid_argument for an architecture parameter below 1.
  Simulator(const vyn::Arch& arch, const ReferencePointers& reference_data,
            const ReferenceShapes& reference_shapes)
      : machine_(arch, reference_data, reference_shapes) {}

  // Replaces both external images; transfers read and write them.
  void LoadImages(std::vector<uint8_t> weights, std::vector<uint8_t> data) {
    machine_.ext_weights_ = std::move(weights);
    machine_.ext_data_ = std::move(data);
  }
  std::span<uint8_t> data_image() { return machine_.ext_data_; }
  std::span<const uint8_t> data_image() const { return machine_.ext_data_; }
  std::span<const uint8_t> weight_image() const { return machine_.ext_weights_; }

  // Runs one subgraph's code to its end; false when it locked. Refusals of
  // the program throw, as the machine's RunSubgraph says.
  bool RunSubgraph(const PreparedCode& code) { return machine_.RunSubgraph(code); }
  bool RunSubgraph(const UnitCode& code) { return machine_.RunSubgraph(code); }
  // Traces the transactions of the next subgraph's run into dir.
  void SetTraceTransactions(const std::filesystem::path& dir, const UnitCode& code) {
    machine_.SetTraceTransactions(dir, code);
  }
  // The cycle the runs so far reached.
  int64_t now() const { return machine_.now_; }

 private:
  Machine machine_;
};

}  // namespace ruvo::sim::detail
