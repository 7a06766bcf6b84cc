/*
 * Simulates a lowered function on the caller's buffers, moving tensors between their layout and
 * the simulator's single data image. Construction checks each area, sizes the image, fixes how
 * many bytes an iteration takes from each buffer and loads the parameters. Run then checks the
 * buffers and, for each iteration, copies pass-through outputs, places the inputs, runs the
 * subgraphs in order and reads the outputs back. Subgraphs hand data to each other through the
 * image, which Run does not reload between iterations. Tracing must be set up before Run to have
 * an effect.
 */
#include "hv_simulate.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <stdexcept>

#include "io/channel_group_layout.h"
#include "io/pass_through_copy.h"
#include "io/ruvo_data_mover.h"
#include "sim/buffer_dump.h"
#include "sim/simulator.h"

namespace ruvo::sim {

namespace fs = std::filesystem;

namespace {

// One area of the function, checked once, with its layout.
struct Placed {
  // Points into the caller's Function, so that object must neither die nor have its area lists
  // changed while the runner exists.
  const SimIoArea* area;
  bool input;
  NchwDims dims;
  // Channels per group in the image: InputGroupWidth for inputs, the full lane count for outputs.
  int64_t group;
  // Size in the image's channel-group layout, which can differ from elements because of padding.
  int64_t bytes;
  int64_t elements;
};

// An identity with the tensor it copies: a quantised one when the source
// buffer also feeds an area that carries the parameters.
struct PassThrough {
  int32_t source;
  int32_t destination;
  // Counts tensor values when the source feeds a matching area and plain bytes otherwise. A
  // quantised source of 12 elements has caller_bytes 48.
  int64_t elements;
  int64_t caller_bytes;
  std::vector<ir::QuantizationParameter> qtz_info;
};

std::string AreaName(size_t subgraph, bool input, size_t position) {
  return std::string(input ? "Input" : "Output") + " area " + std::to_string(position) +
         " of subgraph " + std::to_string(subgraph);
}

// n * c * h * w and beyond, or -1 when the product leaves 64 bits.
int64_t Product(const std::vector<int64_t>& factors) {
  // Callers pass non-negative factors, so -1 cannot be mistaken for a real product.
  int64_t product = 1;
  for (const int64_t f : factors) {
    if (__builtin_mul_overflow(product, f, &product)) return -1;
  }
  return product;
}

// Quantised areas meet the caller as floats, the others as bytes.
int64_t CallerBytes(const Placed& p) {
  // A 1x3x8x8 area has 192 elements: 768 caller bytes when quantised, 192 when not.
  return p.elements * static_cast<int64_t>(p.area->qtz_info.empty() ? 1 : sizeof(float));
}

// Keeps the image size within a signed 32-bit integer. The checks compare against kMaxImage minus
// the current size, so the test itself cannot overflow.
constexpr int64_t kMaxImage = std::numeric_limits<int32_t>::max();

}  // namespace

class SimRunner::Impl {
 public:
  Impl(const vyn::Arch& arch, const Function& function, const detail::PreparedFunction* prepared,
       const std::map<std::string, const void*>& reference_data,
       const std::map<std::string, ir::Shape>& reference_shapes, int64_t iterations);

  int64_t Run(const std::vector<void*>& buffers);

  bool trace_buffers_ = false;
  bool trace_transactions_ = false;
  fs::path dump_dir_;
  // Leads the dump directory names, so subgraph 0 goes to "sub_0" unless SetTraceDir changes it.
  std::string prefix_ = "sub";

 private:
  void CheckBuffers(const std::vector<void*>& buffers) const;
  void CountChunk(int32_t index, int64_t bytes, const std::string& what);
  std::vector<uint8_t*> Chunks(const std::vector<void*>& buffers, int64_t iteration) const;
  PassThrough Forwarded(const Function::Identity& id) const;
  void CopyIdentities(const std::vector<uint8_t*>& chunks) const;
  void PlaceInputs(const std::vector<uint8_t*>& chunks);
  void ReadOutputs(const std::vector<uint8_t*>& chunks);
  void RunSubgraphs();
  fs::path MakeDir(size_t i) const;
  void DumpImages(const fs::path& dir, const char* data_name, bool weights) const;
  // Needs no bounds check because the constructor has already refused an area that ends past the
  // image.
  std::span<uint8_t> AreaBytes(const Placed& p) {
    return simulator_.data_image().subspan(p.area->offset, p.bytes);
  }

  const Function& function_;  // the caller's, which outlives the runner
  // Must be declared before prepared_, which may bind to it: members are initialised in
  // declaration order. The binding also means an Impl must not be copied or moved.
  detail::PreparedFunction own_prepared_;  // when the caller brought none
  const detail::PreparedFunction& prepared_;
  detail::Simulator simulator_;
  std::vector<Placed> areas_;  // subgraph order, inputs before outputs
  // The caller's bytes one iteration takes from or gives to each buffer: a
  // tensor read by several subgraphs, or written and read again, still
  // moves one chunk per iteration.
  std::map<int32_t, int64_t> chunk_bytes_;
  std::vector<PassThrough> pass_throughs_;
  // Filled from external output areas only; pass-through destinations are not in it, so an area
  // reading one is still placed from the caller's buffer.
  std::set<int32_t> written_;  // buffers of the model outputs
  // Sum of the padded sizes of the areas plus the largest spill size.
  int64_t image_size_ = 0;
  int64_t iterations_ = 0;
};

// Does the checks that do not depend on buffers, so Run can index and copy without repeating them.
// The image size has to be complete before area ends are compared with it, and areas_ has to be
// complete before Forwarded searches it.
SimRunner::Impl::Impl(const vyn::Arch& arch, const Function& function,
                      const detail::PreparedFunction* prepared,
                      const std::map<std::string, const void*>& reference_data,
                      const std::map<std::string, ir::Shape>& reference_shapes, int64_t iterations)
    : function_(function),
      own_prepared_(prepared != nullptr ? detail::PreparedFunction{} : detail::Prepare(function)),
      prepared_(prepared != nullptr ? *prepared : own_prepared_),
      simulator_(arch, reference_data, reference_shapes),
      iterations_(iterations) {
  if (iterations < 1) {
    throw std::invalid_argument("Simulator runs need at least one iteration, got " +
                                std::to_string(iterations));
  }
  const int64_t lanes = arch.channels;
  int64_t spill = 0;
  for (size_t s = 0; s < function_.subfunctions.size(); ++s) {
    const auto& sub = function_.subfunctions[s];
    if (sub.spill_size < 0) {
      throw std::invalid_argument("Subgraph " + std::to_string(s) + " has a negative spill size");
    }
    // Subgraphs run one after another and share one spill allowance: spills of 100 and 300 bytes
    // add 300 to the image, not 400.
    spill = std::max<int64_t>(spill, sub.spill_size);
    for (const bool input : {true, false}) {
      const auto& list = input ? sub.inputs : sub.outputs;
      for (size_t p = 0; p < list.size(); ++p) {
        const SimIoArea& area = list[p];
        const std::string name = AreaName(s, input, p);
        const auto& d = area.dims;
        // Comes first because the layout below indexes d[0] to d[3].
        if (d.size() < 4) {
          throw std::out_of_range(name + " has " + std::to_string(d.size()) + " dims, fewer than four");
        }
        if (area.offset < 0 || std::any_of(d.begin(), d.end(), [](int32_t v) { return v < 0; })) {
          throw std::invalid_argument(name + " has a negative offset or dim");
        }
        if (area.qtz_info.size() > 1) {
          throw std::invalid_argument(name + ": Only per tensor quant/dequant allowed");
        }
        const NchwDims dims{d[0], d[1], d[2], d[3]};
        // Rounds channels up to whole lanes: with 8 lanes, 3 channels become 8, 8 stay 8 and 9
        // become 16.
        const int64_t padded = (dims.c + lanes - 1) / lanes * lanes;
        const int64_t term = Product({dims.n, padded, dims.h, dims.w});
        // A negative term means the product overflowed 64 bits.
        if (term < 0 || term > kMaxImage - image_size_) {
          throw std::invalid_argument("The external data image exceeds 2147483647 bytes");
        }
        // Internal areas and areas that share an offset are each counted, so the sum may exceed
        // the space the offsets really use.
        image_size_ += term;
        const int64_t elements = Product(std::vector<int64_t>(d.begin(), d.end()));
        // Further dims are accepted when they leave the product unchanged: {1, 3, 8, 8, 1} passes
        // with 192 elements, {1, 3, 8, 8, 2} gives 384 and is refused. An overflowing product is
        // -1 and fails the same comparison.
        if (elements != Product({dims.n, dims.c, dims.h, dims.w})) {
          throw std::invalid_argument(name + " has dims beyond the fourth that its layout does not hold");
        }
        const int64_t group = input ? InputGroupWidth(dims.c, lanes) : lanes;
        areas_.push_back({&area, input, dims, group, *ChannelGroupBytes(dims, group), elements});
      }
    }
  }
  if (spill > kMaxImage - image_size_) {
    throw std::invalid_argument("The external data image exceeds 2147483647 bytes");
  }
  image_size_ += spill;
  // A second pass, since an area may lie anywhere in the image and its full size is known only
  // now.
  for (const Placed& p : areas_) {
    if (p.area->offset + p.bytes > image_size_) {
      throw std::out_of_range("An area at offset " + std::to_string(p.area->offset) +
                              " reaches past the " + std::to_string(image_size_) +
                              "-byte data image");
    }
  }
  for (const Placed& p : areas_) {
    // Internal areas live only in the image, so their idx names no caller buffer.
    if (p.area->internal) continue;
    CountChunk(p.area->idx, CallerBytes(p), "An area");
    if (!p.input) written_.insert(p.area->idx);
  }
  for (size_t i = 0; i < function_.identities.size(); ++i) {
    const std::string what = "Pass-through output " + std::to_string(i);
    if (function_.identities[i].bytes < 0) throw std::invalid_argument(what + " has a negative byte count");
    const PassThrough& copy = pass_throughs_.emplace_back(Forwarded(function_.identities[i]));
    // Both ends are counted, so a pass-through must agree with any area that uses the same source
    // or destination buffer.
    CountChunk(copy.source, copy.caller_bytes, what);
    CountChunk(copy.destination, copy.caller_bytes, what);
  }
  // The image starts zeroed once per runner; later iterations find what earlier ones left outside
  // the areas they overwrite.
  simulator_.LoadImages(function_.params, std::vector<uint8_t>(image_size_, 0));
}

// Checks every index before the first byte moves, so a bad buffer list leaves the caller's memory
// untouched. Lengths cannot be seen through a void pointer: each buffer must hold its chunk bytes
// times the iteration count.
void SimRunner::Impl::CheckBuffers(const std::vector<void*>& buffers) const {
  const auto check = [&](int32_t index, const std::string& what) {
    // The sign is tested before the cast, which would turn a negative index into a huge one.
    if (index < 0 || static_cast<size_t>(index) >= buffers.size()) {
      throw std::out_of_range(what + " names buffer " + std::to_string(index) + " of the " +
                              std::to_string(buffers.size()) + " given");
    }
    if (buffers[index] == nullptr) {
      throw std::invalid_argument(what + " names buffer " + std::to_string(index) + ", which is null");
    }
  };
  for (size_t i = 0; i < function_.identities.size(); ++i) {
    check(function_.identities[i].source, "Pass-through output " + std::to_string(i));
    check(function_.identities[i].destination, "Pass-through output " + std::to_string(i));
  }
  for (const Placed& p : areas_) {
    if (!p.area->internal) check(p.area->idx, "An area");
  }
}

int64_t SimRunner::Impl::Run(const std::vector<void*>& buffers) {
  CheckBuffers(buffers);
  for (int64_t iteration = 0; iteration < iterations_; ++iteration) {
    const std::vector<uint8_t*> chunks = Chunks(buffers, iteration);
    // Copies come before inputs because a subgraph may read a buffer that a pass-through fills.
    // Outputs come last, once the image holds the results.
    CopyIdentities(chunks);
    PlaceInputs(chunks);
    RunSubgraphs();
    ReadOutputs(chunks);
  }
  // The value is the simulator's clock after the last iteration, not the number of iterations.
  return simulator_.now();
}

// Records the first size given for a buffer and holds later users to it. If one area reads buffer
// 0 as 192 floats (768 bytes) and another as 192 raw bytes, the second is refused, since the two
// would step through the buffer at different rates.
void SimRunner::Impl::CountChunk(int32_t index, int64_t bytes, const std::string& what) {
  const auto [entry, added] = chunk_bytes_.emplace(index, bytes);
  if (!added && entry->second != bytes) {
    throw std::invalid_argument(what + " moves " + std::to_string(bytes) + " bytes of buffer " +
                                std::to_string(index) + " per iteration, where another area moves " +
                                std::to_string(entry->second));
  }
}

// Finds where this iteration's data starts in each buffer: with 768 bytes per iteration, iteration
// 2 starts at byte 1536. Buffers nobody uses stay null. The indices are used unchecked, so
// CheckBuffers must have passed.
std::vector<uint8_t*> SimRunner::Impl::Chunks(const std::vector<void*>& buffers, int64_t iteration) const {
  std::vector<uint8_t*> chunks(buffers.size(), nullptr);
  for (const auto& [index, bytes] : chunk_bytes_) {
    chunks[index] = static_cast<uint8_t*>(buffers[index]) + iteration * bytes;
  }
  return chunks;
}

// Takes size and parameters from the first external input area that reads the source; id.bytes is
// used only when there is none.
PassThrough SimRunner::Impl::Forwarded(const Function::Identity& id) const {
  for (const Placed& p : areas_) {
    if (p.input && !p.area->internal && p.area->idx == id.source) {
      return {id.source, id.destination, p.elements, CallerBytes(p), p.area->qtz_info};
    }
  }
  // Without an area the tensor's type is unknown, so each byte counts as one element and no
  // parameters apply.
  return {id.source, id.destination, id.bytes, id.bytes, {}};
}

void SimRunner::Impl::CopyIdentities(const std::vector<uint8_t*>& chunks) const {
  for (const PassThrough& copy : pass_throughs_) {
    io::CopyPassThrough(chunks[copy.source], chunks[copy.destination], copy.elements, copy.qtz_info);
  }
}

void SimRunner::Impl::PlaceInputs(const std::vector<uint8_t*>& chunks) {
  // Such a buffer receives this iteration's output only in ReadOutputs, after the subgraphs have
  // run, so loading it here would bring in old contents.
  for (const Placed& p : areas_) {
    // A model output read again is read where its subgraph wrote it.
    if (!p.input || p.area->internal || written_.count(p.area->idx) != 0) continue;
    // Lives until the channel groups are written, since a converting mover may return a pointer to
    // storage of its own.
    std::unique_ptr<RuvoInputDataMover> mover;
    if (p.area->qtz_info.empty()) {
      mover = std::make_unique<RuvoInputDataMover>();
    } else {
      mover = std::make_unique<RuvoInputDataMoverQtz<uint8_t>>(p.elements, p.area->qtz_info);
    }
    // The offset is 0 because Chunks has already advanced the pointer to this iteration.
    const auto* pixels = static_cast<const uint8_t*>(mover->MoveInputData(chunks[p.area->idx], 0));
    WriteChannelGroups(pixels, p.dims, p.group, AreaBytes(p));
  }
}

void SimRunner::Impl::ReadOutputs(const std::vector<uint8_t*>& chunks) {
  for (const Placed& p : areas_) {
    if (p.input || p.area->internal) continue;
    uint8_t* chunk = chunks[p.area->idx];
    std::unique_ptr<RuvoOutputDataMover> mover;
    if (p.area->qtz_info.empty()) {
      mover = std::make_unique<RuvoOutputDataMover>();
    } else {
      mover = std::make_unique<RuvoOutputDataMoverQtz<uint8_t>>(p.elements, p.area->qtz_info);
    }
    // A mover that offers a buffer receives the quantised pixels there first; otherwise they go
    // straight into the caller's chunk.
    auto* pixels = static_cast<uint8_t*>(mover->GetDataMoverPtr().value_or(chunk));
    ReadChannelGroups(AreaBytes(p), p.dims, p.group, pixels);
    // Must follow ReadChannelGroups, which fills the pixels this call passes on to the chunk.
    mover->MoveOutputData(chunk, 0);
  }
}

// Keeps the function's order, since a later subgraph may read areas an earlier one wrote. A
// lock-up throws before ReadOutputs, so this iteration's area outputs are not delivered, while its
// pass-through copies and earlier iterations' outputs already are.
void SimRunner::Impl::RunSubgraphs() {
  for (size_t i = 0; i < function_.subfunctions.size(); ++i) {
    const auto& code = function_.subfunctions[i].code;
    if (trace_transactions_) simulator_.SetTraceTransactions(MakeDir(i), code);
    if (trace_buffers_) DumpImages(MakeDir(i), "databuf_before", true);
    // at() throws std::out_of_range if a prepared function supplied by the caller has fewer
    // subgraphs than the function.
    if (!simulator_.RunSubgraph(prepared_.at(i))) {
      throw std::runtime_error("Simulation locked in subgraph " + std::to_string(i) + " at cycle " +
                               std::to_string(simulator_.now()));
    }
    if (trace_buffers_) DumpImages(MakeDir(i), "databuf_after", false);
  }
}

// The name depends on the subgraph alone, so all iterations use the same directory and file names.
// An existing directory is not an error.
fs::path SimRunner::Impl::MakeDir(size_t i) const {
  const fs::path dir = dump_dir_ / (prefix_ + "_" + std::to_string(i));
  fs::create_directories(dir);
  return dir;
}

void SimRunner::Impl::DumpImages(const fs::path& dir, const char* data_name, bool weights) const {
  const std::span<const uint8_t> data = simulator_.data_image();
  const std::string name(data_name);
  using detail::DumpAsText;
  using detail::WriteFile;
  // Bounded by image_size_, the part laid out by the constructor, and not by the length of the
  // simulator's span.
  WriteFile(dir / (name + ".bin"), std::string(data.begin(), data.begin() + image_size_));
  if (weights) {
    const std::span<const uint8_t> params = simulator_.weight_image();
    WriteFile(dir / "weights.bin", std::string(params.begin(), params.end()));
  }
  WriteFile(dir / (name + ".hex"), DumpAsText(data.data(), image_size_));
  if (weights) {
    const std::span<const uint8_t> params = simulator_.weight_image();
    WriteFile(dir / "weights.hex", DumpAsText(params.data(), static_cast<int64_t>(params.size())));
  }
}

// The null pointer makes Impl prepare the function itself and own the result.
SimRunner::SimRunner(const vyn::Arch& arch, const Function& function,
                     const std::map<std::string, const void*>& reference_data,
                     const std::map<std::string, ir::Shape>& reference_shapes, int64_t iterations)
    : impl_(std::make_unique<Impl>(arch, function, nullptr, reference_data, reference_shapes, iterations)) {}

// The prepared form is kept by reference, so it must outlive the runner, and it must come from
// this same function because subgraphs are matched by position.
SimRunner::SimRunner(const vyn::Arch& arch, const Function& function,
                     const detail::PreparedFunction& prepared,
                     const std::map<std::string, const void*>& reference_data,
                     const std::map<std::string, ir::Shape>& reference_shapes, int64_t iterations)
    : impl_(std::make_unique<Impl>(arch, function, &prepared, reference_data, reference_shapes, iterations)) {}

// Defined here, where Impl is complete, because std::unique_ptr needs the full type to delete it.
SimRunner::~SimRunner() = default;

int64_t SimRunner::Run(const std::vector<void*>& buffers, const std::string& /*name*/) {
  return impl_->Run(buffers);
}

// Turns buffer dumps on for later runs; transactions decides only whether transaction traces are
// added.
void SimRunner::TraceBufferState(const fs::path& dir, const std::string& prefix, bool transactions) {
  impl_->trace_buffers_ = true;
  impl_->trace_transactions_ = transactions;
  SetTraceDir(dir, prefix);
}

// Changes only where traces go and turns none on, so it can also redirect tracing that is already
// enabled.
void SimRunner::SetTraceDir(const fs::path& dir, const std::string& prefix) {
  impl_->dump_dir_ = dir;
  impl_->prefix_ = prefix;
}

}  // namespace ruvo::sim
