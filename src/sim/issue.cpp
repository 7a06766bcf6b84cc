// Instruction issue: readiness, bank lists, costs, and the start with its
// completion and release events.

#include <stdexcept>
#include <type_traits>
#include <utility>

#include "sim/simulator.h"

namespace ruvo::sim::detail {

namespace {


// Record names in the alternative order of either instruction set.
const char* const kRecordNames[] = {"Convolution",     "DepthwiseConv", "LoadTile",    "StoreTile",
                                    "LoadWeight",      "BiasAddSetup",  "ActivationSetup",
                                    "RequantizeSetup", "ScaleSetup",    "RunPipeline", "RunScale",
                                    "RunMaxPool"};

// Convolution also has kernel_height, so the type is tested before the field checks that pick out
// the depthwise record.
template <class T>
constexpr bool kIsConvolution = std::is_same_v<T, vyn::Convolution> ||
                                std::is_same_v<T, vyn::olvet1::Convolution>;

// Cycle arithmetic that refuses to leave 64 signed bits.
class CycleCost {
 public:
  // Only a reference is kept, for the message in Fail, so the record must outlive this object.
  explicit CycleCost(const SimRecord& record) : record_(record) {}

  int64_t Mul(int64_t a, int64_t b) const {
    int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r)) Fail();
    return r;
  }
  int64_t Add(int64_t a, int64_t b) const {
    int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) Fail();
    return r;
  }
  int64_t NotNegative(int64_t a) const {
    if (a < 0) Fail();
    return a;
  }
  [[noreturn]] void Fail() const {
    // The second instruction set repeats the order of the first, so the index wraps over the
    // twelve names: 13 gives DepthwiseConv.
    throw std::out_of_range(std::string("Cycle count out of range for ") +
                            kRecordNames[record_.index() % std::size(kRecordNames)]);
  }

 private:
  const SimRecord& record_;
};

// Whether a pipeline pattern reads its second data input.
bool ReadsSecondInput(const vyn::RunPipeline& r) { return (r.pattern_selector >> 2) != 0; }
// Selectors 2 and 3 read input1 here, whereas the overload above needs a selector of at least 4.
bool ReadsSecondInput(const vyn::olvet1::RunPipeline& r) {
  return r.pattern_selector == 2 || r.pattern_selector == 3;
}

}  // namespace

// WaitsOfHead takes any nonzero position as chain membership, so other record kinds, which give 0,
// count as singles.
uint32_t Machine::ReductChainPosition(const SimRecord& record) {
  if (const auto* c = std::get_if<vyn::Convolution>(&record)) return c->chain_position;
  if (const auto* c = std::get_if<vyn::olvet1::Convolution>(&record)) return c->chain_position;
  return 0;
}

// Lists the bank of each address a record touches, by integer division: with a bank size of 4096,
// address 5000 is in bank 1. A bank may appear more than once, and PortDemand counts the repeats.
BankList Machine::Banks(const SimRecord& record) const {
  const uint32_t dbs = arch_.data_mem_bank_size;
  const uint32_t wbs = arch_.weight_mem_bank_size;
  const uint32_t abs = arch_.acc_mem_bank_size;
  const auto data = [&](uint32_t a) { return BankKey{vyn::Mem::DataMem, a / dbs}; };
  const auto weight = [&](uint32_t a) { return BankKey{vyn::Mem::WeightMem, a / wbs}; };
  const auto acc = [&](uint32_t a) { return BankKey{kAccMem, a / abs}; };
  return std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        // The first branch whose field exists wins, so the order matters: LoadTile also has
        // tile_height and RunPipeline also has output_addr, and both must be caught before those
        // more general tests.
        BankList banks;
        if constexpr (kIsConvolution<T>) {
          banks = {weight(r.weight_addr), data(r.input_addr)};
          // Shared-weight and wide-input members write no accumulators of their own.
          if (r.reduct_mode != 1 && r.reduct_mode != 2) banks.push_back(acc(r.output_addr));
        } else if constexpr (requires { r.kernel_height; }) {  // depthwise
          banks = {weight(r.weight_addr), data(r.input_addr), acc(r.output_addr)};
        } else if constexpr (requires { r.tile_depth; }) {  // LoadTile
          for (uint32_t a : r.local_addr) banks.push_back(data(a));
        } else if constexpr (requires { r.tile_height; }) {  // StoreTile
          banks = {data(r.local_addr)};
        } else if constexpr (requires { r.dest_addr; }) {  // LoadWeight
          for (uint32_t a : r.dest_addr) banks.push_back(weight(a));
        } else if constexpr (requires { r.pattern_selector; }) {  // RunPipeline
          banks = {acc(r.input0_addr)};
          if (ReadsSecondInput(r)) banks.push_back(data(r.input1_addr));
          for (uint32_t a : r.output_addr) banks.push_back(data(a));
        } else if constexpr (requires { r.output_addr; }) {  // RunScale, RunMaxPool
          banks = {data(r.input_addr)};
          for (uint32_t a : r.output_addr) banks.push_back(data(a));
        } else {  // the four setups
          banks = {weight(r.weight_addr)};
        }
        return banks;
      },
      record);
}

std::map<BankKey, uint32_t> Machine::PortDemand(const BankList& banks) const {
  std::map<BankKey, uint32_t> demand;
  for (const auto& bank : banks) {
    auto& n = demand[bank];
    // Demand is capped at the ports a bank has. With two ports, three addresses in one bank ask
    // for 2; asking for 3 would keep the instruction from ever starting.
    if (n < PortsPerBank(std::get<0>(bank))) ++n;
  }
  return demand;
}

// Gives the cycles from start to completion. As in Banks, narrower field tests come first:
// RunMaxPool has output_height too, so pool_height is tested before it.
int64_t Machine::Cost(const SimRecord& record) const {
  const CycleCost k(record);
  const int64_t channels = arch_.channels;
  return std::visit(
      [&](const auto& r) -> int64_t {
        using T = std::decay_t<decltype(r)>;
        if constexpr (kIsConvolution<T>) {
          // With 32 channels and a 10x10 output, b is 100 and the base cost 100 + 32 + 14 = 146. A
          // 3x3 kernel that is not small adds 8 further taps of max(42, 100) cycles, 946 in total.
          // For a 2x2 output the floor of 42 applies instead: 50 + 8 * 42 = 386.
          const int64_t b = k.Mul(r.output_height, r.output_width);
          int64_t cost = k.Add(k.Add(b, channels), 14);
          if (!r.is_small) {
            // A kernel side of zero would give -1 taps here and is refused.
            const int64_t taps = k.NotNegative(k.Mul(r.kernel_height, r.kernel_width) - 1);
            cost = k.Add(cost, k.Mul(taps, std::max(channels + 10, b)));
          }
          return cost;
        } else if constexpr (requires { r.kernel_height; }) {  // depthwise
          // The division comes last and rounds down: a 2x2 output with a 3x3 kernel takes 36 / 3 =
          // 12 cycles, and 1x1 with 1x1 takes 0, which completes in the cycle it started.
          return k.Mul(k.Mul(r.output_height, r.output_width),
                       k.Mul(r.kernel_height, r.kernel_width)) / 3;
        } else if constexpr (requires { r.tile_height; }) {  // LoadTile, StoreTile
          return k.Mul(k.Mul(r.tile_height, r.tile_width), beats_);
        } else if constexpr (requires { r.dest_addr; }) {  // LoadWeight
          return k.Mul(r.count, beats_);
        } else if constexpr (requires { r.dimension_size; }) {  // ScaleSetup
          return k.NotNegative(r.dimension_size);
        } else if constexpr (requires { r.pattern_selector; }) {  // RunPipeline
          return k.Add(k.Mul(r.input0_height, r.input0_width), 46);
        } else if constexpr (requires { r.pool_height; }) {  // RunMaxPool
          return k.Mul(k.Mul(r.output_height, r.output_width), k.Mul(r.pool_height, r.pool_width));
        } else if constexpr (requires { r.output_height; }) {  // RunScale
          return k.Mul(4, k.Mul(r.output_height, r.output_width));
        } else {  // the other setups
          return 1;
        }
      },
      record);
}

// Cycles between completion and release. The unit is already free in this time, but the ports stay
// taken and the signals are not yet given.
int64_t Machine::ReleaseDelay(const SimRecord& record) const {
  return std::visit(
      [&](const auto& r) -> int64_t {
        using T = std::decay_t<decltype(r)>;
        if constexpr (kIsConvolution<T>) {
          // Widened before the multiplication; 32 channels give 78 cycles.
          return 2 * int64_t{arch_.channels} + 14;
        } else if constexpr (requires { r.kernel_height; }) {
          return 19;
        } else if constexpr (requires { r.tile_depth; }) {
          return 1;
        } else if constexpr (requires { r.tile_height; }) {  // StoreTile
          return 0;
        } else if constexpr (requires { r.output_addr; }) {  // the three runs
          return 5;
        } else {  // LoadWeight and the setups
          return 1;
        }
      },
      record);
}

// A RunPipeline over a 4x8 input started at cycle 100 costs 32 + 46 = 78 and is released 5 later,
// giving {178, 183}.
std::pair<int64_t, int64_t> Machine::EventCycles(const SimRecord& record) const {
  const CycleCost k(record);
  const int64_t completion = k.Add(now_, Cost(record));
  return {completion, k.Add(completion, ReleaseDelay(record))};
}

// Collects what the head waits for once, so that repeated scans only read counts through pointers.
// needs.head records which instruction the data belongs to.
void Machine::WaitsOfHead(Module& module) {
  StartNeeds& needs = module.needs;
  needs.head = module.queue.front();
  needs.chain_member = ReductChainPosition(needs.head->instruction) != 0;
  needs.waits.clear();
  needs.ports_known = false;
  needs.ports.clear();
  // operator[] creates a zero count for a semaphore not signalled yet, so the pointer has a target
  // that a later signal will raise.
  for (const vyn::Sema& sema : needs.head->waits) needs.waits.push_back(&sema_[sema]);
}

// Ready calls this only once the waits are met, so the banks are worked out at most once per head
// and not while it is still blocked.
void Machine::PortsOfHead(Module& module) {
  StartNeeds& needs = module.needs;
  for (const auto& [bank, n] : PortDemand(Banks(needs.head->instruction))) {
    needs.ports.emplace_back(&ports_left_.at(bank), n);
  }
  needs.ports_known = true;
}

// Takes nothing: it only refreshes the cached needs and compares counts. StartInstruction does the
// taking, so a caller must start the head before testing modules that compete for the same ports.
bool Machine::Ready(const vyn::Unit& /*unit*/, Module& module, ReadyFilter filter) {
  if (module.running || module.queue.empty()) return false;
  if (module.needs.head != module.queue.front()) WaitsOfHead(module);
  const StartNeeds& needs = module.needs;
  const auto wanted = needs.chain_member ? ReadyFilter::ChainMembers : ReadyFilter::Singles;
  if (filter != ReadyFilter::Any && filter != wanted) return false;
  for (const int32_t* count : needs.waits) {
    if (*count == 0) return false;
  }
  if (!needs.ports_known) PortsOfHead(module);
  for (const auto& [ports, n] : needs.ports) {
    if (*ports < n) return false;
  }
  return true;
}

// Events name slots by index, so growing in_flight_ does not disturb those pending. A reused slot
// is emptied of its last start; unit is left for StartInstruction to set.
uint32_t Machine::TakeSlot() {
  if (free_slots_.empty()) {
    in_flight_.emplace_back();
    return static_cast<uint32_t>(in_flight_.size() - 1);
  }
  const uint32_t slot = free_slots_.back();
  free_slots_.pop_back();
  InFlight& started = in_flight_[slot];
  started.chain = false;
  started.run.instructions.clear();
  started.ports.clear();
  return slot;
}

void Machine::PopHead(Module& module) {
  module.queue.pop_front();
  module.needs.head = nullptr;
}

// Ready must have just returned true for this module: the waits and ports come from its cached
// needs, and with ports not yet looked up none would be taken.
void Machine::StartInstruction(const vyn::Unit& unit, Module& module) {
  const PreparedInstruction* instruction = module.queue.front();
  const SimRecord& record = instruction->instruction;
  // What TakeSemaphores does, through the counts Ready found.
  for (int32_t* count : module.needs.waits) {
    // Ready tests each wait on its own, so a semaphore listed twice with a count of 1 passes
    // there; here the second wait finds 0.
    RequireRule(*count > 0, "sema_.at(ruvo::Translate(sema)) > 0 ");
    --*count;
  }
  const uint32_t slot = TakeSlot();
  InFlight& started = in_flight_[slot];
  started.unit = unit;
  started.run.instructions.push_back(instruction);
  for (const auto& [ports, n] : module.needs.ports) {
    RequireRule(*ports >= n, "ports_left_.at(bank) > 0 ");
    *ports -= n;
    // The exact amount is noted so that Release returns just what was taken.
    started.ports.emplace_back(ports, n);
  }
  module.running = true;

  const auto [completion, release] = EventCycles(record);
  // Both events share the slot. Since the unit is free at the first, it can start its next
  // instruction in another slot while this one still awaits release.
  events_.emplace(completion, Event{slot, false});
  events_.emplace(release, Event{slot, true});
}

// Applies the data effect in one go at completion. A chain executes once as a whole, then every
// convolution unit from first to last, inclusive, becomes idle.
void Machine::Complete(InFlight& started) {
  if (started.chain) {
    Execute(started.run);
    for (uint32_t id = started.run.first; id <= started.run.last; ++id) {
      modules_.at(vyn::Unit{vyn::Mod::Convolution, id}).running = false;
    }
    return;
  }
  modules_.at(started.unit).running = false;
  const PreparedInstruction& instruction = *started.run.instructions.front();
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (kIsConvolution<T>) {
          ExecuteConv(started.unit, r, instruction.location, false);
        } else {
          Execute(started.unit, r, instruction.location);
        }
      },
      instruction.instruction);
}

// Looks counts up with at, unlike WaitsOfHead, so a semaphore without an entry throws instead of
// being created.
void Machine::TakeSemaphores(const PreparedInstruction& instruction) {
  for (const vyn::Sema& sema : instruction.waits) {
    auto& count = sema_.at(sema);
    RequireRule(count > 0, "sema_.at(ruvo::Translate(sema)) > 0 ");
    --count;
  }
}

void Machine::SignalSemaphores(const PreparedInstruction& instruction) {
  for (const vyn::Sema& sema : instruction.signals) ++sema_[sema];
}

// Signals are given for every member of a chain, while the ports of the whole start are in one
// list.
void Machine::Release(InFlight& started) {
  for (const PreparedInstruction* instruction : started.run.instructions) SignalSemaphores(*instruction);
  for (const auto& [ports, n] : started.ports) *ports += n;
}

}  // namespace ruvo::sim::detail
