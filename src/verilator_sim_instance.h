#pragma once
// What an external cycle simulation library of the accelerator implements: an
// instance that takes the external memory image, the parameters and one
// subgraph's program image, runs, and reports its cycles. A library builds
// against this header alone and exports CreateInstance.

#include <cstdint>
#include <memory>
#include <string>

namespace ruvo::sim {

// The virtual operations keep this order: it is the layout libraries are
// built against. Sizes are byte counts; each Get...Buffer returns the buffer
// of the last Alloc...Buffer of its kind.
class SimulationInstance {
 public:
  virtual void AllocDataBuffer(int64_t size) = 0;
  virtual uint8_t* GetDataBuffer() = 0;
  virtual void AllocWeightBuffer(int64_t size) = 0;
  virtual uint8_t* GetWeightBuffer() = 0;
  virtual void AllocInstructionBuffer(int64_t size) = 0;
  virtual uint8_t* GetInstructionBuffer() = 0;
  // Cycles taken by the last RunSimulation.
  virtual uint64_t GetCycles() = 0;
  virtual void RunSimulation() = 0;

 protected:
  // Not virtual, as the layout has no slot for it: the shared pointer that
  // CreateInstance returns carries the library's own deleter.
  ~SimulationInstance() = default;
};

}  // namespace ruvo::sim

// The library's factory, called once per subgraph with three names for what
// the instance records (the third may be empty).
// Answers a failure with a null pointer, never with an exception.
extern "C" std::shared_ptr<ruvo::sim::SimulationInstance> CreateInstance(
    const std::string& cycles_name, const std::string& log_name, const std::string& extra_name);
