#include "virtual/scheduling/sequential_allocator.h"

#include <glog/logging.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <variant>

#include "scheduler_config.h"
#include "virtual/buffer_accesses.h"
#include "virtual/scheduling/checked_at.h"
#include "virtual/scheduling/progress_bars.h"
#include "virtual/scheduling/random.h"
#include "virtual/scheduling/unit_count.h"
#include "vyn/ip-api/arch.h"
#include "vyn/ip-api/math_helpers.h"

namespace ruvo::compile::schedule {
namespace {

using buffer::XBuf;
using instructions::Convolution;
using instructions::InstrId;
using instructions::InterconnectType;

// The external spill area: addresses 0 to 2^31 - 2.
constexpr int32_t kSpillAreaEnd = std::numeric_limits<int32_t>::max() - 1;

const char* MemoryName(Memory memory) {
  switch (memory) {
    case Memory::DATA_M:
      return "DATA_M";
    case Memory::WEIGHT_M:
      return "WEIGHT_M";
    case Memory::ACC_M:
      return "ACC_M";
    case Memory::DDR_DATA_M:
      return "DDR_DATA_M";
  }
  return "?";
}

void Extend(std::unordered_map<XBuf, Span, Hasher>& spans, const XBuf& buf, int64_t position) {
  const auto [it, inserted] = spans.try_emplace(buf, Span(position, position));
  if (inserted) return;
  it->second.start = std::min(it->second.start, position);
  it->second.end = std::max(it->second.end, position);
}

}  // namespace

Bank BankOf(const vyn::Arch& arch, const PhysicalBuffer& placement) {
  switch (placement.memory) {
    case Memory::DATA_M:
      return {Memory::DATA_M, placement.offset / arch.data_mem_bank_size};
    case Memory::WEIGHT_M:
      return {Memory::WEIGHT_M, placement.offset / arch.weight_mem_bank_size};
    case Memory::DDR_DATA_M:
      return {Memory::DDR_DATA_M, 0};
    case Memory::ACC_M:
      break;
  }
  throw std::runtime_error("Unknown Memory value provided.");
}

void ForEachUnit(const vyn::Arch& arch, Module type, const std::function<void(const Unit&)>& f) {
  const int32_t count = CountOf(arch, type);
  for (int32_t i = 0; i < count; ++i) f(Unit{type, i});
}

SequentialAllocator::SequentialAllocator(const vyn::Arch& arch, const SchedulerConfig& options,
                                         std::string name, Code code, Random& random,
                                         const CompTraitsTable& comp_traits,
                                         const Solution& solution, ProgressBars* bars)
    : arch_(arch),
      options_(options),
      name_(std::move(name)),
      code_(std::move(code)),
      random_(random),
      comp_traits_(comp_traits),
      solution_(solution),
      progress_bars_(bars) {}

void SequentialAllocator::DoIt() {
  const bool bars = options_.progress_bars;
  uint64_t bar = 0;
  if (bars) {
    bar = progress_bars_->AddProgressBar(name_ + " allocation ", 100, true);
    ProgressBar& b = (*progress_bars_)[bar];
    b.set_progress(0);
    b.print_progress();
  }
  // Every retry follows a rewrite, but a cut can fail again once placements
  // shift: the attempts are bounded.
  const uint64_t limit = 4 * uint64_t{code_.size()} + 64;
  uint64_t attempts = 0;
  Status status;
  do {
    status = TryAllocate();
    ++attempts;
    if (bars) ShowProgress(bar);
    if (status == Status::Retry && attempts == limit) {
      failure_ = "Failed to allocate: no placement after " + std::to_string(attempts) + " attempts";
      status = Status::Fail;
    }
  } while (status == Status::Retry);
  if (status != Status::Ok) throw std::runtime_error(failure_);
  if (bars) {
    ProgressBar& b = (*progress_bars_)[bar];
    b.mark_as_completed();
    b.print_progress();
  }
  PlaceAliasedDestinations();
  SetConvolutionOrders();
}

void SequentialAllocator::ShowProgress(uint64_t bar) {
  ProgressBar& b = (*progress_bars_)[bar];
  b.set_max_progress(spans_.size());
  b.set_postfix_text(std::to_string(placed_count_) + "/" + std::to_string(spans_.size()));
  b.set_progress(placed_count_);
  b.print_progress();
}

void SequentialAllocator::ClearState() {
  spans_.clear();
  writers_.clear();
  readers_.clear();
  consumers_.clear();
  acc_unit_of_.clear();
  position_of_.clear();
  banks_.clear();
  pools_.clear();
  acc_slots_.clear();
  bank_contents_.clear();
  placement_.clear();
  placed_count_ = 0;
}

void SequentialAllocator::BeginAttempt() {
  ClearState();
  buffer_ledger_.Populate(code_, BufferLedger::Scope::kAccesses);
  solution_.InsertParallelConstraintsInBufferLedger(buffer_ledger_);
  SetUpAccumulatorSlots();
  SetUpPools();
  CollectSpans();
}

SequentialAllocator::Status SequentialAllocator::TryAllocate() {
  BeginAttempt();

  // Positions in order, the buffers of one position ascending.
  std::vector<std::pair<int64_t, XBuf>> starts;
  std::vector<std::pair<int64_t, XBuf>> ends;
  starts.reserve(spans_.size());
  ends.reserve(spans_.size());
  for (const auto& [buf, span] : spans_) {
    starts.emplace_back(span.start, buf);
    ends.emplace_back(span.end, buf);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  size_t next_start = 0;
  size_t next_end = 0;
  std::vector<std::pair<XBuf, int64_t>> starting;  // with its size
  while (next_start < starts.size() || next_end < ends.size()) {
    int64_t t = std::numeric_limits<int64_t>::max();
    if (next_start < starts.size()) t = starts[next_start].first;
    if (next_end < ends.size()) t = std::min(t, ends[next_end].first);
    cur_pos_ = t;

    starting.clear();
    for (; next_start < starts.size() && starts[next_start].first == t; ++next_start) {
      const XBuf& buf = starts[next_start].second;
      starting.emplace_back(buf, buffer_ledger_.traits.at(buf).size);
    }
    // Largest first, so the big ones find a free range before it is cut up.
    std::sort(starting.begin(), starting.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [buf, size] : starting) {
      if (Place(buf, size)) continue;
      if (TrySpill(buffer::BufType(buf), size)) return Status::Retry;
      std::ostringstream message;
      message << "Failed to allocate " << buf << " of size " << size << " in "
              << MemoryName(buffer::BufType(buf)) << " at pos=" << cur_pos_;
      failure_ = message.str();
      return Status::Fail;
    }

    for (; next_end < ends.size() && ends[next_end].first == t; ++next_end) {
      Free(ends[next_end].second);
    }
  }
  return Status::Ok;
}

void SequentialAllocator::SetUpAccumulatorSlots() {
  const int64_t region = int64_t{(arch_.convolution_unit_count + arch_.depthwise_conv_unit_count) *
                                2 / arch_.act_unit_count} *
                         arch_.acc_mem_bank_size;
  const int32_t shift = vyn::Log2Ceil(region);
  ForEachUnit(arch_, Module::ACT, [&](const Unit& act) {
    int64_t base = int64_t{act.id} << shift;
    const auto add_slots = [&](const Unit& unit) {
      if (!ConvBelongsTo(arch_, unit, act)) return;
      auto& slots = acc_slots_[unit];
      for (int32_t bank = 0; bank < 2; ++bank) {
        if (base + arch_.acc_mem_bank_size - 1 > std::numeric_limits<int32_t>::max()) {
          throw std::invalid_argument("accumulator memory beyond 32-bit addresses");
        }
        slots.push_back({Memory::ACC_M, static_cast<int32_t>(base), arch_.acc_mem_bank_size});
        base += arch_.acc_mem_bank_size;
      }
    };
    ForEachUnit(arch_, Module::CONVOLUTION, add_slots);
    ForEachUnit(arch_, Module::DW_CONVOLUTION, add_slots);
  });
}

void SequentialAllocator::SetUpPools() {
  const auto add_banks = [this](Memory memory, int32_t count, int32_t size) {
    for (int32_t b = 0; b < count; ++b) {
      // Bank sizes and counts are checked where scheduling starts; the
      // product is taken in 64 bits all the same.
      const int64_t start = int64_t{b} * size;
      const int64_t end = start + size - 1;
      if (end > std::numeric_limits<int32_t>::max()) {
        throw std::invalid_argument(std::string(MemoryName(memory)) +
                                    " beyond 32-bit addresses");
      }
      const Bank bank{memory, b};
      pools_.emplace(bank, MemoryPool(memory, static_cast<int32_t>(start),
                                      static_cast<int32_t>(end)));
      banks_[memory].push_back(bank);
    }
  };
  add_banks(Memory::DATA_M, arch_.data_mem_banks, arch_.data_mem_bank_size);
  add_banks(Memory::WEIGHT_M, arch_.weight_mem_banks, arch_.weight_mem_bank_size);
  const Bank spill{Memory::DDR_DATA_M, 0};
  pools_.emplace(spill, MemoryPool(Memory::DDR_DATA_M, 0, kSpillAreaEnd));
  banks_[Memory::DDR_DATA_M].push_back(spill);
}

void SequentialAllocator::CollectSpans() {
  spans_.reserve(buffer_ledger_.traits.size());
  writers_.reserve(buffer_ledger_.traits.size());
  readers_.reserve(buffer_ledger_.traits.size());
  position_of_.reserve(code_.size());
  int64_t position = 0;
  for (auto it = code_.begin(); it != code_.end(); ++it, ++position) {
    const InstrId id = *it;
    for (const XBuf& buf : CheckedAt(buffer_ledger_.reads, id)) {
      Extend(spans_, buf, position);
      readers_[buf].push_back(id);
    }
    for (const XBuf& buf : CheckedAt(buffer_ledger_.writes, id)) {
      Extend(spans_, buf, position);
      writers_[buf].push_back(id);
    }
    for (const auto& acc : CheckedAt(buffer_ledger_.acc_reads, id)) Extend(spans_, acc, position);
    for (const auto& acc : CheckedAt(buffer_ledger_.acc_writes, id)) {
      Extend(spans_, acc, position);
      if (!acc_unit_of_.contains(acc)) {
        const SuperConvId sc = CheckedAt(comp_traits_, id).super_conv_id;
        acc_unit_of_.emplace(acc, solution_.super_conv_unit_of.at(sc));
      }
    }
    position_of_.emplace(id, position);
  }
  for (auto it = code_.begin(); it != code_.end(); ++it) {
    for (const XBuf& buf : CheckedAt(buffer_ledger_.writes, *it)) {
      const auto readers = readers_.find(buf);
      if (readers == readers_.end()) continue;
      auto& consumers = consumers_.try_emplace(consumers_.end(), *it)->second;
      consumers.insert(consumers.end(), readers->second.begin(), readers->second.end());
    }
  }
  // What a group reads stays live until its last member has run.
  for (const auto& [group_id, group] : solution_.interconnect_groups) {
    int64_t last = -1;
    for (const InstrId conv : group.convs) last = std::max(last, position_of_.at(conv));
    for (const InstrId conv : group.convs) {
      for (const XBuf& buf : CheckedAt(buffer_ledger_.reads, conv)) {
        Span& span = spans_.at(buf);
        span.end = std::max(span.end, last);
      }
    }
  }
}

bool SequentialAllocator::Place(const XBuf& buf, int64_t size) {
  if (const auto* acc = std::get_if<buffer::Buffer<buffer::ACC>>(&buf)) {
    auto& pool = acc_slots_.at(acc_unit_of_.at(*acc));
    CHECK(!pool.empty());
    placement_.emplace(buf, pool.front());
    pool.pop_front();
    ++placed_count_;
    return true;
  }
  if (size > std::numeric_limits<int32_t>::max()) return false;  // no bank is that large
  const auto own = solution_.bank_of.find(BufInstance{buf, 0});
  if (own != solution_.bank_of.end() && PlaceInBank(buf, static_cast<int32_t>(size), own->second)) {
    return true;
  }
  for (const Bank& bank : BanksRandomly(buffer::BufType(buf))) {
    if (IsIncompatible(buf, bank)) continue;
    if (PlaceInBank(buf, static_cast<int32_t>(size), bank)) return true;
  }
  return false;
}

bool SequentialAllocator::PlaceInBank(const XBuf& buf, int32_t size, const Bank& bank) {
  const std::optional<PhysicalBuffer> placed = pools_.at(bank).Allocate(size);
  if (!placed) return false;
  placement_.emplace(buf, *placed);
  bank_contents_[bank].push_back(buf);
  ++placed_count_;
  return true;
}

void SequentialAllocator::Free(const XBuf& buf) {
  if (const auto* acc = std::get_if<buffer::Buffer<buffer::ACC>>(&buf)) {
    acc_slots_.at(acc_unit_of_.at(*acc)).push_back(placement_.at(buf));
    return;
  }
  const auto placed = placement_.find(buf);
  if (placed == placement_.end()) return;
  pools_.at(BankOf(arch_, placed->second)).Deallocate(placed->second);
}

std::vector<Bank> SequentialAllocator::BanksRandomly(Memory memory) {
  std::vector<Bank> banks = banks_.at(memory);
  Shuffle(banks, random_.engine());
  return banks;
}

bool SequentialAllocator::IsIncompatible(const XBuf& buf, const Bank& bank) const {
  const auto list = buffer_ledger_.incompatible.find(buf);
  if (list == buffer_ledger_.incompatible.end()) return false;
  for (const XBuf& other : list->second) {
    if (const auto placed = placement_.find(other); placed != placement_.end()) {
      if (BankOf(arch_, placed->second) == bank) return true;
      continue;
    }
    const auto assigned = solution_.bank_of.find(BufInstance{other, 0});
    if (assigned != solution_.bank_of.end() && assigned->second == bank) return true;
  }
  return false;
}

void SequentialAllocator::PlaceAliasedDestinations() {
  for (auto it = code_.begin(); it != code_.end(); ++it) {
    for (const XBuf& dest : instructions::GetDestinations(code_(*it))) {
      if (std::holds_alternative<buffer::Buffer<buffer::SPILL>>(dest)) continue;
      if (placement_.contains(dest)) continue;
      const PhysicalBuffer storage = placement_.at(buffer_ledger_.AliasOf(dest));
      placement_.emplace(dest, storage);
    }
  }
}

void SequentialAllocator::SetConvolutionOrders() {
  std::map<InterconnectGroupId, std::vector<InstrId>> chains;
  for (auto it = code_.begin(); it != code_.end(); ++it) {
    auto* conv = std::get_if<Convolution>(&code_(*it));
    if (conv == nullptr) continue;
    const Unit unit = CheckedAt(solution_.non_conv_unit_of, conv->id);
    conv->lock_group = unit.id % arch_.reduction_chain_length;
    conv->d_ord = 0;
    conv->d_aux = 1;
    conv->w_ord = 0;
    conv->w_aux = 1;
    const auto group = solution_.interconnect_group_of.find(conv->id);
    if (group == solution_.interconnect_group_of.end()) continue;
    CHECK(solution_.interconnect_groups.at(group->second).convs.size() > 1);
    auto& chain = chains[group->second];
    if (!chain.empty()) {
      const auto& conv0 = std::get<Convolution>(code_(chain.front()));
      CHECK(conv->interconnect_type == conv0.interconnect_type);
    }
    chain.push_back(conv->id);
  }

  const auto conv_of = [this](InstrId id) -> Convolution& { return std::get<Convolution>(code_(id)); };
  for (auto& [group_id, chain] : chains) {
    const auto it = std::find_if(chain.begin(), chain.end(), [&](InstrId id) {
      const Convolution& c = conv_of(id);
      return c.reduct_prev && !c.reduct_next;
    });
    CHECK(it != chain.end());
    const int32_t lock = conv_of(*it).lock_group;
    const auto n = static_cast<int32_t>(chain.size());

    std::sort(chain.begin(), chain.end(), [&](InstrId a, InstrId b) {
      return placement_.at(conv_of(a).data_buf).offset < placement_.at(conv_of(b).data_buf).offset;
    });
    const InterconnectType by_data = conv_of(chain.front()).interconnect_type;
    const bool one_data = by_data == InterconnectType::SharedData ||
                          by_data == InterconnectType::WideKernel;
    for (int32_t i = 0; i < n; ++i) {
      Convolution& c = conv_of(chain[i]);
      c.d_ord = one_data ? 0 : i;
      c.d_aux = one_data ? 1 : n;
      c.lock_group = lock;
    }

    std::sort(chain.begin(), chain.end(), [&](InstrId a, InstrId b) {
      return placement_.at(conv_of(a).weight_buf).offset <
             placement_.at(conv_of(b).weight_buf).offset;
    });
    const bool one_weight = conv_of(chain.front()).interconnect_type == InterconnectType::SharedWeight;
    for (int32_t i = 0; i < n; ++i) {
      Convolution& c = conv_of(chain[i]);
      c.w_ord = one_weight ? 0 : i;
      c.w_aux = one_weight ? 1 : n;
    }
  }
}

}  // namespace ruvo::compile::schedule
