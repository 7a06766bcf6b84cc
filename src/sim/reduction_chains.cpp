// Reduction chains: chained convolution units start, complete and release as
// one. Modes 0 and 1 only share an input or weight stream, each member
// computing its own outputs; modes 2 and 3 add every member's partial sums
// into the last member's accumulators.

#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>

#include "sim/simulator.h"

namespace ruvo::sim::detail {

namespace {

// Positions as kept in chain_positions_, where 0 marks a unit without a ready chain head.
constexpr uint32_t kFirstMember = 1;
constexpr uint32_t kMiddleMember = 2;
constexpr uint32_t kLastMember = 3;

enum ReductMode : uint32_t { kSharedData = 0, kSharedWeight = 1, kWideInput = 2, kWideKernel = 3 };

bool in_range(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

// The fields a member must share with the last member, by the chain's mode.
template <class Conv>
bool SameForMode(const Conv& a, const Conv& b, uint32_t mode) {
  // Ties references rather than copies, so the tuples are good only while a and b live.
  const auto geometry = [](const Conv& c) {
    return std::tie(c.output_height, c.output_width, c.input_height, c.input_stride, c.top_pad,
                    c.kernel_height, c.kernel_width, c.x_stride, c.y_stride, c.zero_point,
                    c.signed_input, c.is_small, c.wait_for_idle);
  };
  if (geometry(a) != geometry(b)) return false;
  switch (mode) {
    case kSharedData:
    case kSharedWeight: {
      const bool shared = mode == kSharedData ? a.input_addr == b.input_addr
                                              : a.weight_addr == b.weight_addr;
      return shared && a.input_width == b.input_width && a.left_pad == b.left_pad &&
             a.accumulate == b.accumulate && a.reduct_mode == mode;
    }
    case kWideInput:
      return a.input_width == b.input_width && a.left_pad == b.left_pad &&
             a.reduct_mode == b.reduct_mode && a.reduct_sync_fix == b.reduct_sync_fix;
    // Start address and width may differ as long as the row ends agree: address 10 with width 8
    // and address 11 with width 7 both end at 18. Execute checks the steps between neighbours.
    default:  // wide kernel: one row span end, one kernel column each
      return a.input_addr + a.input_width == b.input_addr + b.input_width &&
             a.reduct_mode == b.reduct_mode && a.reduct_sync_fix == b.reduct_sync_fix;
  }
}


// The work on one chain, for the convolution record of either instruction set. Start issues the
// chain and Execute applies its data effect later; the object holds nothing but the machine, so
// each call can use a fresh one, and what must last between the two is kept in the in-flight slot.
template <class Conv>
class Chain {
 public:
  explicit Chain(Machine& s) : s_(s) {}

  // A member's banks: shared-weight and wide-input members write no
  // accumulators of their own.
  BankList MemberBanks(const Conv& conv) const {
    BankList banks = {{vyn::Mem::WeightMem, conv.weight_addr / s_.arch_.weight_mem_bank_size},
                      {vyn::Mem::DataMem, conv.input_addr / s_.arch_.data_mem_bank_size}};
    if (conv.reduct_mode != kSharedWeight && conv.reduct_mode != kWideInput) {
      banks.push_back({kAccMem, conv.output_addr / s_.arch_.acc_mem_bank_size});
    }
    return banks;
  }

  // Starts units first to last as one run: each takes its queue's head,
  // its semaphores and the ports of banks no earlier member took.
  void Start(uint32_t first, uint32_t last) {
    RequireRule(s_.reduction_groups_ != 0, "reduction_groups_ ");
    const uint32_t slot = s_.TakeSlot();
    // Taking another slot may grow in_flight_ and invalidate this reference, so none may be taken
    // while it is in use. The events carry the slot number instead.
    InFlight& started = s_.in_flight_[slot];
    started.chain = true;
    SimReductionRun* run = &started.run;
    run->first = first;
    run->last = last;
    uint32_t reduct_mode = 0;
    std::set<uint32_t> input_addrs, weight_addrs;
    // The members' distinct banks: a bank shared by members costs one port.
    std::set<BankKey> taken;
    // Nothing is rolled back when a later member breaks a rule: the exception ends the run, and
    // the next run begins from an idle machine.
    for (uint32_t id = first; id <= last; ++id) {
      const PreparedInstruction& member = StartMember(id, *run);
      const auto& instr = std::get<Conv>(member.instruction);
      if (id == first) reduct_mode = instr.reduct_mode;
      RequireRule(instr.reduct_mode == reduct_mode, "instr.reduct_mode == reduct_mode ");
      RequireSyncFix(instr, reduct_mode, id, first, last);
      // The row end is recorded, not the start, because wide-kernel members may start at different
      // addresses yet must count as one input stream.
      input_addrs.insert(instr.input_addr + instr.input_width);
      weight_addrs.insert(instr.weight_addr);
      s_.TakeSemaphores(member);
      TakePorts(instr, started, taken);
    }

    // The first member's cost stands for the whole chain, and one pair of events completes and
    // releases all members together.
    const auto [completion, release] = s_.EventCycles(run->instructions.front()->instruction);
    s_.events_.emplace(completion, Event{slot, false});
    s_.events_.emplace(release, Event{slot, true});
    // The distinct streams can be counted only after every member has been seen.
    RequireStreams(reduct_mode, last + 1 - first, input_addrs.size(), weight_addrs.size());
  }

  void Execute(const SimReductionRun& run) {
    const auto& last = std::get<Conv>(run.instructions.back()->instruction);
    const uint32_t mode = last.reduct_mode;
    const bool interconnect_only = mode == kSharedData || mode == kSharedWeight;
    const bool true_reduction = mode == kWideInput || mode == kWideKernel;
    RequireRule(true_reduction || interconnect_only, "true_reduction || interconnect_only ");
    // Each member handles one kernel column, so from one member to the next the window moves by at
    // most one: either the left padding shrinks or the input starts one word later. Paddings 1, 0,
    // 0 with addresses 10, 10, 11 and widths 8, 8, 7 pass, all ending at 18. Testing the first
    // member's kernel width is enough, since the loop below requires every member to match the
    // last one's geometry.
    if (mode == kWideKernel) {
      const Conv* prev_conv = &std::get<Conv>(run.instructions.front()->instruction);
      RequireRule(prev_conv->kernel_width == 1, "prev_conv->kernel_width == 1 ");
      for (size_t m = 1; m < run.instructions.size(); ++m) {
        const Conv* conv = &std::get<Conv>(run.instructions[m]->instruction);
        RequireRule(in_range(conv->left_pad - prev_conv->left_pad, -1, 0),
                    "in_range(conv->left_pad - prev_conv->left_pad, -1, 0) ");
        RequireRule(in_range(conv->input_width - prev_conv->input_width, -1, 0),
                    "in_range(conv->input_width - prev_conv->input_width, -1, 0) ");
        RequireRule(in_range(conv->input_addr - prev_conv->input_addr, 0, 1),
                    "in_range(conv->input_addr - prev_conv->input_addr, 0, 1) ");
        prev_conv = conv;
      }
    }
    const auto ok_for_reduct_mode = [&](const Conv& conv) { return SameForMode(conv, last, mode); };
    for (uint32_t id = run.first; id <= run.last; ++id) {
      const PreparedInstruction& member = *run.instructions.at(id - run.first);
      const auto& conv = std::get<Conv>(member.instruction);
      if (id != run.last) RequireRule(ok_for_reduct_mode(conv), "ok_for_reduct_mode(conv) ");
      const vyn::Unit unit{vyn::Mod::Convolution, id};
      if (interconnect_only) {
        s_.ExecuteConv(unit, conv, member.location, false);
        continue;
      }
      // Changed in a copy, because the instruction belongs to the caller's code and may run again.
      Conv part = conv;
      part.output_addr = last.output_addr;
      // Only the first member may overwrite; the rest must add or they would erase earlier partial
      // sums. Over a word holding 100, partial sums 5, 7 and -2 leave 10 if the last member does
      // not accumulate and 110 if it does.
      part.accumulate = id == run.first ? last.accumulate : true;
      // The trace stays off until the last member, when the sums are complete.
      s_.ExecuteConv(unit, part, member.location, id != run.last);
    }
  }

 private:
  // Takes the head of unit id's queue into the run.
  const PreparedInstruction& StartMember(uint32_t id, SimReductionRun& run) {
    // A unit without an entry gets an empty one here, which the next rule then refuses.
    auto& module = s_.modules_[vyn::Unit{vyn::Mod::Convolution, id}];
    auto& queue = module.queue;
    RequireRule(!(module.running || queue.empty()), "!(module.running || queue.empty ()) ");
    run.instructions.push_back(queue.front());
    // The run's pointer survives the pop because the queue holds only pointers into the prepared
    // code.
    Machine::PopHead(module);
    ++module.started;
    module.start_cycles.push_back(s_.now_);
    module.running = true;
    return *run.instructions.back();
  }

  // How far each member's partial sums travel, by the chain's mode.
  static void RequireSyncFix(const Conv& instr, uint32_t mode, uint32_t id, uint32_t first,
                             uint32_t last) {
    // For a chain of units 4 to 7, unit 5 must carry 2 in the shared modes, 0 for wide input and 3
    // for wide kernel.
    switch (mode) {
      case kSharedData:
      case kSharedWeight:
        RequireRule(instr.reduct_sync_fix == last - id, "instr.reduct_sync_fix == last - id ");
        break;
      case kWideInput:
        RequireRule(instr.reduct_sync_fix == 0, "instr.reduct_sync_fix == 0 ");
        break;
      case kWideKernel:
        if (instr.reduct_sync_fix != last - first) {
          RefuseProgram("instr.reduct_sync_fix == last - first " +
                        std::to_string(instr.reduct_sync_fix));
        }
        break;
      default: RefuseProgram("0 Unhandled reduction mode");
    }
  }

  void TakePorts(const Conv& instr, InFlight& started, std::set<BankKey>& taken) {
    auto& ports_left_ = s_.ports_left_;
    for (const auto& bank : MemberBanks(instr)) {
      // A bank that an earlier member already paid for is skipped, so members reading the same
      // input take one data port between them.
      if (!taken.insert(bank).second) continue;
      if (ports_left_.at(bank) == 0) {
        std::ostringstream rule;
        rule << "ports_left_.at(bank) No ports left for " << std::get<0>(bank) << ':'
             << std::get<1>(bank) << " for " << instr;
        RefuseProgram(rule.str());
      }
      --ports_left_.at(bank);
      // Map entries stay in place, so the pointer remains good until the release returns the port.
      started.ports.emplace_back(&ports_left_.at(bank), 1);
    }
  }

  // Which streams the members share: the distinct input row ends and
  // weight addresses of a run of run_len members.
  static void RequireStreams(uint32_t mode, size_t run_len, size_t inputs, size_t weights) {
    // Three shared-data members need one input row end and three weight addresses; if two of them
    // had the same weight address, the set would hold 2 and the chain would be refused.
    switch (mode) {
      case kSharedData:
        RequireRule(weights == run_len && inputs == 1,
                    "weight_addrs.size() == run_len && input_addrs.size() == 1 ");
        break;
      case kSharedWeight:
        RequireRule(inputs == run_len && weights == 1,
                    "input_addrs.size() == run_len && weight_addrs.size() == 1 ");
        break;
      case kWideInput:
        RequireRule(inputs == run_len && weights == run_len,
                    "input_addrs.size () == run_len && weight_addrs.size () == run_len ");
        break;
      default:  // wide kernel; other modes failed above
        RequireRule(inputs == 1 && weights == run_len,
                    "input_addrs.size () == 1 && weight_addrs.size () == run_len ");
    }
  }

  Machine& s_;
};

}  // namespace

// Notes the chain position of every ready head, then scans the units upwards for a first member,
// any number of middle ones and a last one, side by side within one group. Incomplete chains stay
// queued for a later scan.
void Machine::StartReductionChains() {
  const auto n = static_cast<uint32_t>(std::max(arch_.convolution_unit_count, 0));
  const auto length = static_cast<uint32_t>(std::max(arch_.reduction_chain_length, 0));
  if (length < 2) return;
  // A chain member's unit is a candidate while it is idle with a ready head.
  std::vector<uint32_t>& pos = chain_positions_;
  pos.assign(n, 0);
  const auto candidate = [&](uint32_t index) {
    const vyn::Unit unit{vyn::Mod::Convolution, index};
    // Uses find, since indexing would add entries for units that have no code.
    const auto it = modules_.find(unit);
    return it != modules_.end() && Ready(unit, it->second, ReadyFilter::ChainMembers);
  };
  int candidates = 0;
  for (auto& [unit, module] : modules_) {
    if (unit.type != vyn::Mod::Convolution || unit.index >= n) continue;
    if (!Ready(unit, module, ReadyFilter::ChainMembers)) continue;
    pos[unit.index] = ReductChainPosition(module.queue.front()->instruction);
    ++candidates;
  }
  if (candidates < 2) return;

  uint32_t i = 0;
  while (i < n) {
    if (pos[i] != kFirstMember) {
      ++i;
      continue;
    }
    // Chains never cross a group boundary: with length 4, unit 5 belongs to the group ending at 8,
    // or at 6 if there are only 6 units.
    const uint32_t group_end = std::min((i / length + 1) * length, n);
    if (group_end == i + 1) {
      ++i;
      continue;
    }
    uint32_t j = i + 1;
    while (j < group_end && pos[j] == kMiddleMember) ++j;
    if (j == group_end || pos[j] != kLastMember) {
      // Resumes at j itself, not after it, because the unit that broke the pattern may be the
      // first member of another chain.
      i = j;
      continue;
    }
    StartReductionRun(i, j);
    if (j + 1 == n) return;
    // The chain just started has taken ports and semaphores, so heads that were ready before may
    // not be now. They are tested again, and those that fail are dropped from the scan.
    int left = 0;
    for (uint32_t k = j + 1; k < n; ++k) {
      if (pos[k] == 0) continue;
      if (candidate(k)) {
        ++left;
      } else {
        pos[k] = 0;
      }
    }
    if (left < 2) return;
    i = j + 1;
  }
}

void Machine::StartReductionRun(uint32_t first, uint32_t last) {
  // The record type must match the instruction set, because std::get throws when the variant holds
  // the other one.
  if (is_olvet1_) {
    Chain<vyn::olvet1::Convolution>(*this).Start(first, last);
  } else {
    Chain<vyn::Convolution>(*this).Start(first, last);
  }
}

void Machine::Execute(const SimReductionRun& run) {
  if (is_olvet1_) {
    Chain<vyn::olvet1::Convolution>(*this).Execute(run);
  } else {
    Chain<vyn::Convolution>(*this).Execute(run);
  }
}

}  // namespace ruvo::sim::detail
