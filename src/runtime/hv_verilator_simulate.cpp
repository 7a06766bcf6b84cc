/*
 * Simulates a compiled function by passing one byte image through a chain of simulator instances.
 * The constructor does the whole run: it finds the library, checks areas and buffers, makes the
 * movers, loads the factory, and only then writes anything. Inputs go from the caller through a
 * mover into channel groups in the image, and outputs take the reverse path after the last
 * subgraph. The image is the only state that subgraphs share, so a result left there by one is
 * what a later one reads.
 */
#include "runtime/hv_verilator_simulate.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>

#include <glog/logging.h>

#include "io/channel_group_layout.h"
#include "io/pass_through_copy.h"
#include "io/ruvo_data_mover.h"
#include "verilator_sim_instance.h"

namespace ruvo::sim {
namespace {

namespace fs = std::filesystem;
using compile::VerilatorSimulationArch;
using CreateInstanceFn = decltype(&CreateInstance);

// Indexed by a model's distance from K010 in its enum, so the order here must follow the
// enumerators: K010 takes entry 0, and a model four places after it takes entry 4.
constexpr std::array<const char*, 10> kModelFiles = {
    "SimulatorK010.so", "SimulatorK020.so", "SimulatorK030.so", "SimulatorK040.so", "SimulatorT010.so",
    "SimulatorT020.so", "SimulatorT030.so", "SimulatorT040.so", "SimulatorT050.so", "SimulatorT060.so",
};

// Absolute before anything looks at it: dlopen of a name without a slash
// would search the loader's path instead of the file that was tested.
fs::path Absolute(const fs::path& path) {
  // The error_code overload does not throw for a failed look-up of the working directory; the path
  // is then used as given.
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  return error ? path : absolute;
}

// A path whose status cannot be read counts as absent, so the caller reports its own message
// instead of a filesystem exception.
bool Exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);
}

fs::path LibraryPath(VerilatorSimulationArch model) {
  if (model == VerilatorSimulationArch::Custom) {
    const char* name = std::getenv("RUVO_VERLIB_NAME");
    if (name == nullptr) {
      throw std::invalid_argument(
          "Custom verilator target specified but RUVO_VERLIB_NAME environment is not defined.");
    }
    const fs::path path = Absolute(name);
    if (!Exists(path)) {
      throw std::invalid_argument("Custom verilator library '" + path.string() + "' could not be found.");
    }
    return path;
  }
  // Custom has returned by now. An enumerator before K010 gives a negative index and one past the
  // table an index of 10 or more; both are refused before the table is read.
  const int index = static_cast<int>(model) - static_cast<int>(VerilatorSimulationArch::K010);
  if (index < 0 || index >= static_cast<int>(kModelFiles.size())) {
    throw std::invalid_argument("Currently, verilator simulation library is not supported for this target");
  }
  const char* dir = std::getenv("RUVO_VER_LIB_DIR");
  const fs::path path = Absolute(fs::path(dir != nullptr ? dir : "/opt/halvin") / kModelFiles[index]);
  if (!Exists(path)) throw std::invalid_argument(path.string() + " could not be found.");
  return path;
}

// dlerror returns null when no error is pending, and a std::string must not be built from null,
// hence the fallback text.
std::string LoaderError(const fs::path& path) {
  const char* text = dlerror();
  return text != nullptr ? text : "Could not load " + path.string();
}

// The library is never closed: the instances' deleters are its code.
CreateInstanceFn LoadFactory(const fs::path& path) {
  void* handle = dlopen(path.c_str(), RTLD_LAZY);
  if (handle == nullptr) throw std::runtime_error(LoaderError(path));
  dlerror();  // a text left by an earlier call would fail this look-up
  void* symbol = dlsym(handle, "CreateInstance");
  // A symbol may legally resolve to null, so only dlerror tells a failed look-up from a null one.
  // The null case is tested separately below, because calling it would crash.
  if (const char* text = dlerror()) throw std::runtime_error(text);
  if (symbol == nullptr) throw std::runtime_error("CreateInstance of " + path.string() + " is null");
  // dlsym knows nothing of types: the cast holds only if the library was built with the same
  // CreateInstance signature as the included header declares.
  return reinterpret_cast<CreateInstanceFn>(symbol);
}

// One area of the function with where it comes from, for messages and layout.
struct Area {
  // Refers into the function, so an Area is valid only while that function lives and its area
  // lists stay unchanged.
  const vyn::IoArea& area;
  size_t subgraph;
  bool input;
  size_t position;
  NchwDims dims;

  std::string Name() const {
    return std::string(input ? "Input" : "Output") + " area " + std::to_string(position) + " of subgraph " +
           std::to_string(subgraph) + " (buffer " + std::to_string(area.idx) + ")";
  }
  // The bounds check, the write and the read all take their group width from here; a different
  // width in one of them would no longer match the range that was checked.
  int64_t Group(int64_t lanes) const { return input ? InputGroupWidth(dims.c, lanes) : lanes; }
};

// Every area in subgraph order, inputs before outputs. Checks what no use of
// an area may meet: fewer than four dims, a negative size, offset or dim.
std::vector<Area> AreasOf(const vyn::Function& function) {
  std::vector<Area> areas;
  for (size_t s = 0; s < function.subfunctions.size(); ++s) {
    const auto& sub = function.subfunctions[s];
    for (const bool input : {true, false}) {
      const auto& list = input ? sub.inputs : sub.outputs;
      for (size_t p = 0; p < list.size(); ++p) {
        // The dims stay empty until the count is known to be at least four. Name() does not use
        // them, so it can already serve the messages below.
        Area a{list[p], s, input, p, {}};
        const std::vector<int32_t>& d = a.area.dims;
        if (d.size() < 4) {
          throw std::out_of_range(a.Name() + " has " + std::to_string(d.size()) + " dims, fewer than four");
        }
        if (a.area.size < 0 || a.area.offset < 0 || std::any_of(d.begin(), d.end(), [](int32_t v) { return v < 0; })) {
          throw std::invalid_argument(a.Name() + " has a negative size, offset or dim");
        }
        a.dims = {d[0], d[1], d[2], d[3]};
        areas.push_back(a);
      }
    }
  }
  return areas;
}

// Every area's bytes plus the largest scratch space, in 64 bits.
int64_t ImageSize(const vyn::Function& function, const std::vector<Area>& areas) {
  // Subgraphs run one after another, so one scratch space of the largest size serves them all.
  // Areas of 100 and 60 bytes with spills of 32 and 48 give 100 + 60 + 48 = 208.
  int64_t size = 0;
  for (const Area& a : areas) size += a.area.size;
  int32_t spill = 0;
  for (size_t s = 0; s < function.subfunctions.size(); ++s) {
    const int32_t bytes = function.subfunctions[s].spill_size;
    if (bytes < 0) throw std::invalid_argument("Subgraph " + std::to_string(s) + " has a negative spill size");
    spill = std::max(spill, bytes);
  }
  return size + spill;
}

// The stored sizes give the image, the shapes the layout: they must agree.
int64_t LayoutBytes(const Area& a, int64_t lanes, int64_t image_size) {
  const std::optional<int64_t> bytes = ChannelGroupBytes(a.dims, a.Group(lanes));
  // The offset is tested first so that the subtraction cannot go negative, and offset plus size is
  // never formed, so it cannot overflow. In a 208-byte image an area at offset 160 may take 48
  // bytes but not 49.
  if (!bytes || a.area.offset > image_size || *bytes > image_size - a.area.offset) {
    throw std::out_of_range(a.Name() + " at offset " + std::to_string(a.area.offset) + " reaches past the " +
                            std::to_string(image_size) + "-byte data image");
  }
  return *bytes;
}

// Repeats the bounds check against the real image, which keeps subspan within its precondition;
// AreasOf has already ruled out a negative offset.
std::span<uint8_t> AreaBytes(const Area& a, int64_t lanes, std::vector<uint8_t>& image) {
  const int64_t bytes = LayoutBytes(a, lanes, static_cast<int64_t>(image.size()));
  return std::span(image).subspan(static_cast<size_t>(a.area.offset), static_cast<size_t>(bytes));
}

// The constructor and CheckIdentities call this for its checks alone and drop the pointer. Their
// later plain indexing of the buffers relies on it having passed.
void* CallerBuffer(const std::vector<void*>& buffers, int32_t index, const std::string& what) {
  if (index < 0 || static_cast<size_t>(index) >= buffers.size()) {
    throw std::out_of_range(what + " names buffer " + std::to_string(index) + " of the " +
                            std::to_string(buffers.size()) + " given");
  }
  if (buffers[index] == nullptr) throw std::invalid_argument(what + " names buffer " + std::to_string(index) + ", which is null");
  return buffers[index];
}

// The element count is kept beside the mover to compare further areas of the same buffer and to
// size a pass-through copy.
template <typename Mover>
struct MoverOf {
  std::unique_ptr<Mover> mover;
  int64_t elements;
};

// One mover per buffer index, the first area of an index making it; the
// layout of every area of that index moves through the mover's staging.
struct Movers {
  std::map<int32_t, MoverOf<RuvoInputDataMover>> inputs;
  std::map<int32_t, MoverOf<RuvoOutputDataMover>> outputs;
};

template <typename Mover, typename QtzMover>
void AddMover(std::map<int32_t, MoverOf<Mover>>& movers, const Area& a,
              const std::vector<ir::QuantizationParameter>& params) {
  const int64_t elements = ShapeSize(a.area.dims);
  // The layout covers n, c, h and w only. Dims {1, 8, 4, 4, 2} hold 256 elements against 128 and
  // are refused, while a trailing 1 changes nothing and passes.
  if (elements != a.dims.n * a.dims.c * a.dims.h * a.dims.w) {
    throw std::invalid_argument(a.Name() + " has dims beyond the fourth that its layout does not hold");
  }
  // A repeated index keeps the first mover, whose staging was sized for that element count: a
  // second area of 64 elements shares a mover made for 64, one of 32 throws.
  if (const auto found = movers.find(a.area.idx); found != movers.end()) {
    if (found->second.elements != elements) {
      throw std::invalid_argument(a.Name() + " holds " + std::to_string(elements) + " elements, another area of " +
                                  "its buffer " + std::to_string(found->second.elements));
    }
    return;
  }
  std::unique_ptr<Mover> mover;
  // Empty parameters mean the caller's data needs no conversion; otherwise the mover converts to
  // or from uint8_t for exactly this many elements.
  if (params.empty()) {
    mover = std::make_unique<Mover>();
  } else {
    mover = std::make_unique<QtzMover>(static_cast<uint64_t>(elements), params);
  }
  movers.emplace(a.area.idx, MoverOf<Mover>{std::move(mover), elements});
}

Movers MakeMovers(const std::string& name, const std::vector<Area>& areas,
                  const execute::AreaQuantizationMap& qtz_info) {
  Movers movers;
  for (const Area& a : areas) {
    // Internal areas live only in the image, so they have no caller buffer and need no
    // quantisation entry.
    if (a.area.internal) continue;
    // An entry must exist even for an unquantised area, where its list is empty; a missing key
    // throws.
    const auto& params = qtz_info.at({name, a.area.idx});
    if (a.input) {
      AddMover<RuvoInputDataMover, RuvoInputDataMoverQtz<uint8_t>>(movers.inputs, a, params);
    } else {
      AddMover<RuvoOutputDataMover, RuvoOutputDataMoverQtz<uint8_t>>(movers.outputs, a, params);
    }
  }
  return movers;
}

// Goes through all identities before the first is copied, so a bad one late in the list cannot
// leave earlier outputs already written.
void CheckIdentities(const vyn::Function& function, const std::vector<void*>& buffers) {
  for (size_t i = 0; i < function.identities.size(); ++i) {
    const auto& id = function.identities[i];
    const std::string what = "Pass-through output " + std::to_string(i);
    CallerBuffer(buffers, id.source, what);
    CallerBuffer(buffers, id.destination, what);
    if (id.bytes < 0) throw std::invalid_argument(what + " has a negative byte count");
  }
}

// Called only when there are bytes to copy, so an instance may return null for an empty buffer.
uint8_t* Filled(uint8_t* buffer, const char* operation) {
  if (buffer == nullptr) {
    throw std::runtime_error(std::string("Verilator sim instance returned a null buffer from ") + operation);
  }
  return buffer;
}

std::string InstanceName(const std::string& name, size_t subgraph, const std::string& suffix) {
  return name + "_sub_" + std::to_string(subgraph) + "_" + suffix;
}

// Runs every subgraph on a new instance that takes the image over and hands
// it back; returns the cycles summed.
uint64_t RunSubgraphs(CreateInstanceFn create, const std::string& name, const vyn::Function& function,
                      std::vector<uint8_t>& image, const std::string& suffix1, const std::string& suffix2,
                      const std::string& suffix3) {
  const size_t count = function.subfunctions.size();
  const auto image_size = static_cast<int64_t>(image.size());
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto& sub = function.subfunctions[i];
    LOG(INFO) << "\t[VerilatorSimulator] Running Sub graph " << i + 1 << "/" << count << " ...";
    // Declared inside the loop, so this reference to the instance is dropped before the next one
    // is created.
    const std::shared_ptr<SimulationInstance> instance =
        create(InstanceName(name, i, suffix1), InstanceName(name, i, suffix2),
               suffix3.empty() ? std::string() : InstanceName(name, i, suffix3));
    if (instance == nullptr) throw std::runtime_error("Could not create verilator sim instance");

    instance->AllocDataBuffer(image_size);
    // The same pointer is read again after the simulation, so the instance must keep this buffer
    // in place and leave its results there.
    uint8_t* data = instance->GetDataBuffer();
    if (image_size != 0) std::memcpy(Filled(data, "GetDataBuffer"), image.data(), image.size());
    instance->AllocWeightBuffer(8 * static_cast<int64_t>(function.params.size()));
    if (!function.params.empty()) {
      std::memcpy(Filled(instance->GetWeightBuffer(), "GetWeightBuffer"), function.params.data(),
                  function.params.size());
    }
    instance->AllocInstructionBuffer(static_cast<int64_t>(sub.image.size()));
    if (!sub.image.empty()) {
      std::memcpy(Filled(instance->GetInstructionBuffer(), "GetInstructionBuffer"), sub.image.data(),
                  sub.image.size());
    }
    instance->RunSimulation();
    // Copying back is what hands this subgraph's results to the next one, and finally to the
    // output areas. The pointer was tested for null before the run under the same size condition.
    if (image_size != 0) std::memcpy(image.data(), data, image.size());

    const uint64_t cycles = instance->GetCycles();
    total += cycles;
    LOG(INFO) << "\t[VerilatorSimulator] Sub graph " << i + 1 << "/" << count << " finished. Took " << cycles
              << " cycles.";
  }
  return total;
}

}  // namespace

int64_t ShapeSize(const std::vector<int32_t>& dims) {
  int64_t size = 1;
  for (const int32_t d : dims) {
    if (d < 0) throw std::invalid_argument("Shape with the negative dim " + std::to_string(d));
    // The builtin checks the exact product before it is narrowed to 64 bits. Four dims of 65536
    // reach 2^64 and throw, even if a zero dim follows, because the product is tested at each
    // step.
    if (__builtin_mul_overflow(size, d, &size)) throw std::overflow_error("Shape size beyond 64 bits");
  }
  return size;
}

VerilatorSimRunner::VerilatorSimRunner(const vyn::Arch& arch, const std::string& name,
                                       const vyn::Function& function, const std::vector<void*>& buffers,
                                       compile::VerilatorSimulationArch model,
                                       const execute::AreaQuantizationMap& qtz_info, const std::string& suffix1,
                                       const std::string& suffix2, const std::string& suffix3) {
  // Only locates the file. Loading waits until the arguments have been checked, so bad input never
  // runs the library's initialisers.
  const fs::path library = LibraryPath(model);
  LOG(INFO) << "Running Verilator Simulator with ver_lib from " << library.string();

  const int64_t lanes = arch.channels;
  if (lanes < 1) throw std::invalid_argument("Verilator simulation needs at least one lane, got " + std::to_string(lanes));
  const std::vector<Area> areas = AreasOf(function);
  const int64_t image_size = ImageSize(function, areas);
  // Internal areas must fit the image too, but only the others name a caller buffer.
  for (const Area& a : areas) {
    LayoutBytes(a, lanes, image_size);
    if (!a.area.internal) CallerBuffer(buffers, a.area.idx, a.Name());
  }
  CheckIdentities(function, buffers);
  Movers movers = MakeMovers(name, areas, qtz_info);
  // Loaded before the first write, so a library that fails to load leaves the caller's outputs
  // untouched.
  const CreateInstanceFn create = LoadFactory(library);
  // Starts zeroed, so bytes that no input area covers, the scratch space among them, have a
  // defined value in the first subgraph.
  std::vector<uint8_t> image(static_cast<size_t>(image_size));

  for (const auto& id : function.identities) {
    // A source that an area reads as well carries the parameters of its tensor.
    const auto input = movers.inputs.find(id.source);
    if (input == movers.inputs.end()) {
      // memmove allows the source and destination to be the same or overlapping memory.
      std::memmove(buffers[id.destination], buffers[id.source], static_cast<size_t>(id.bytes));
    } else {
      // Sized by the mover's element count rather than id.bytes. The look-up cannot fail, since
      // making this mover already found the same key.
      io::CopyPassThrough(buffers[id.source], buffers[id.destination], static_cast<uint64_t>(input->second.elements),
                          qtz_info.at({name, id.source}));
    }
  }
  // What the layout reads from and writes to: a mover's staging or the caller's buffer.
  std::vector<void*> entries = buffers;
  // Runs once per buffer, not per area, so areas sharing an input are all laid out from one
  // conversion.
  for (auto& [index, input] : movers.inputs) entries[index] = input.mover->MoveInputData(buffers[index], 0);
  for (auto& [index, output] : movers.outputs) {
    // Without staging the output areas are written straight into the caller's buffer.
    entries[index] = output.mover->GetDataMoverPtr().value_or(buffers[index]);
  }

  for (const Area& a : areas) {
    if (a.input && !a.area.internal) {
      WriteChannelGroups(static_cast<const uint8_t*>(entries[a.area.idx]), a.dims, a.Group(lanes),
                         AreaBytes(a, lanes, image));
    }
  }
  // If this throws, pass-through outputs are already copied but no simulated output has been
  // written.
  total_cycles_ = RunSubgraphs(create, name, function, image, suffix1, suffix2, suffix3);
  for (const Area& a : areas) {
    if (!a.input && !a.area.internal) {
      ReadChannelGroups(AreaBytes(a, lanes, image), a.dims, a.Group(lanes), static_cast<uint8_t*>(entries[a.area.idx]));
    }
  }
  // Must follow the whole loop above, since several areas may fill the staging of one buffer.
  for (auto& [index, output] : movers.outputs) output.mover->MoveOutputData(buffers[index], 0);
}

}  // namespace ruvo::sim
