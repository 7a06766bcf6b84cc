// A simulation library for the tests. Its program image is a little-endian
// u64 cycle count followed by copies (u32 source, u32 destination, u32
// length) that RunSimulation applies to the data buffer. A function named
// "null" gets no instance, one named "nobuf" a null data buffer.

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "stand_in_calls.h"
#include "verilator_sim_instance.h"

namespace {

// Guards `record`, which all instances from this library share.
std::mutex record_mutex;
std::vector<std::string> record;

void Record(std::string call) {
  const std::lock_guard lock(record_mutex);
  record.push_back(std::move(call));
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

// Expects at + width to stay within `bytes`. The cast comes before the shift because a 32-bit int
// cannot shift by 32 or more. Bytes 40 01 give 0x140 = 320.
uint64_t Little(const std::vector<uint8_t>& bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[at + i]) << (8 * i);
  return value;
}

// A buffer is allocated, then filled through its pointer, before the run. Allocating again
// zero-fills it and may move it, so pointers fetched earlier go stale.
class StandInInstance final : public ruvo::sim::SimulationInstance {
 public:
  explicit StandInInstance(bool null_data) : null_data_(null_data) {}

  void AllocDataBuffer(int64_t size) override {
    Record("AllocDataBuffer(" + std::to_string(size) + ")");
    data_.assign(static_cast<size_t>(size), 0);
  }
  uint8_t* GetDataBuffer() override {
    Record("GetDataBuffer");
    return null_data_ ? nullptr : data_.data();
  }
  void AllocWeightBuffer(int64_t size) override {
    Record("AllocWeightBuffer(" + std::to_string(size) + ")");
    weights_.assign(static_cast<size_t>(size), 0);
  }
  uint8_t* GetWeightBuffer() override {
    Record("GetWeightBuffer");
    return weights_.data();
  }
  void AllocInstructionBuffer(int64_t size) override {
    Record("AllocInstructionBuffer(" + std::to_string(size) + ")");
    program_.assign(static_cast<size_t>(size), 0);
  }
  uint8_t* GetInstructionBuffer() override {
    Record("GetInstructionBuffer");
    return program_.data();
  }
  uint64_t GetCycles() override {
    Record("GetCycles");
    return cycles_;
  }
  void RunSimulation() override {
    // Logged before the copies, so the text shows the data as handed in.
    Record("RunSimulation data=" + Hex(data_) + " weights=" + Hex(weights_));
    if (program_.size() < 8) return;
    cycles_ = Little(program_, 0, 8);
    // Copies take 12 bytes and apply in order, a later one seeing an earlier one's result; a
    // shorter tail is ignored. An image of 32 bytes holds (32 - 8) / 12 = 2.
    for (size_t at = 8; at + 12 <= program_.size(); at += 12) {
      const uint64_t source = Little(program_, at, 4);
      const uint64_t destination = Little(program_, at + 4, 4);
      const uint64_t length = Little(program_, at + 8, 4);
      // The 32-bit fields are held in 64 bits, so these sums cannot wrap.
      if (source + length > data_.size() || destination + length > data_.size()) {
        Record("copy outside the data buffer");
        continue;
      }
      // Source and destination may overlap, which memcpy would not allow.
      std::memmove(data_.data() + destination, data_.data() + source, length);
    }
  }

 private:
  bool null_data_;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> weights_;
  std::vector<uint8_t> program_;
  uint64_t cycles_ = 0;
};

}  // namespace

extern "C" std::shared_ptr<ruvo::sim::SimulationInstance> CreateInstance(
    const std::string& cycles_name, const std::string& log_name, const std::string& extra_name) {
  try {
    Record("CreateInstance(" + cycles_name + "," + log_name + "," + extra_name + ")");
    // The prefix test expects the function name first in cycles_name, followed by "_sub_". The
    // call is already recorded, so a refused one shows too.
    if (cycles_name.starts_with("null_sub_")) return nullptr;
    return std::make_shared<StandInInstance>(cycles_name.starts_with("nobuf_sub_"));
  } catch (...) {
    return nullptr;  // the factory's failure is a null instance
  }
}

extern "C" std::vector<std::string> TakeStandInCalls() {
  const std::lock_guard lock(record_mutex);
  // Takes and empties the record under one lock, so a call recorded meanwhile lands in the next
  // batch.
  return std::exchange(record, {});
}
