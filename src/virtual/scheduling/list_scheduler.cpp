#include "virtual/scheduling/list_scheduler.h"

#include <stdexcept>
#include <variant>

#include "scheduler_config.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {

std::ostream& operator<<(std::ostream& os, const std::tuple<Memory, int32_t>& bank) {
  switch (std::get<0>(bank)) {
    case Memory::DATA_M: os << "DATA_M"; break;
    case Memory::WEIGHT_M: os << "WEIGHT_M"; break;
    case Memory::ACC_M: os << "ACC_M"; break;
    case Memory::DDR_DATA_M: os << "DDR_DATA_M"; break;
    default: os << "???"; break;
  }
  return os << std::get<1>(bank);
}

}  // namespace ruvo::compile

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;

template <class Table>
void EmptyKeyed(Table& table) {
  table.set_empty_key(InstrId{0});
  table.set_deleted_key(InstrId{~uint64_t{0}});
}

}  // namespace

ListScheduler::ListScheduler(const vyn::Arch& arch, const SchedulerConfig& config,
                             const Code& code, const std::string& name,
                             const SuperConvTable& super_convs,
                             const SuperConvGroupTable& super_conv_groups,
                             const CompTraitsTable& comp_traits, const Sets& dependencies,
                             const Sets& successors, const BufferLedger& buffer_ledger,
                             const LatencyLedger& latency_ledger)
    : arch_(arch),
      config_(config),
      code_(code),
      name_(name),
      super_convs_(super_convs),
      super_conv_groups_(super_conv_groups),
      comp_traits_(comp_traits),
      dependencies_(dependencies),
      successors_(successors),
      buffer_ledger_(buffer_ledger),
      latency_ledger_(latency_ledger) {
  EmptyKeyed(initial_pending_);
  EmptyKeyed(ready_time_);
  EmptyKeyed(need_time_);
  EmptyKeyed(pending_);
  EmptyKeyed(released_at_);

  for (const Unit& unit : GetUnits(arch)) unit_order_.emplace_back(unit, &units_[unit]);

  for (const InstrId id : code_) initial_pending_[id] = 0;
  for (const auto& [id, waits_for] : dependencies_) initial_pending_[id] = waits_for.size();

  uint64_t merges = 0;
  for (const InstrId id : code_) {
    const Module module = instructions::ModuleType(code_(id));
    if (module == Module::MERGE_SUB_TILES) ++merges;
    if (module == Module::LOAD_WEIGHT || module == Module::LOAD_TILE ||
        module == Module::STORE_TILE) {
      module_queues_[module].push_back(id);
    }
  }
  num_to_schedule_ = code_.size() - merges;
}

void ListScheduler::ResetState() {
  now_ = 0;
  events_.clear();
  spans_.clear();
  ports_.clear();
  const size_t port_count = arch_.memory_porting == vyn::Arch::OnePort ? 1 : 2;
  for (int32_t i = 0; i < arch_.data_mem_banks; ++i) {
    ports_[Bank{Memory::DATA_M, i}].resize(port_count);
  }
  for (int32_t i = 0; i < arch_.weight_mem_banks; ++i) {
    ports_[Bank{Memory::WEIGHT_M, i}].resize(port_count);
  }
  pending_ = initial_pending_;
  for (auto& [unit, entry] : unit_order_) {
    entry->first = UnitState{};
    entry->second.clear();
  }
  ready_time_.clear();
  need_time_.clear();
  released_at_.clear();
  bank_conflicts_.clear();
  readers_.clear();
  instance_of_.clear();
  acc_bank_.clear();
  bank_allocation_.clear();
  replay_instances_.clear();
}

InstructionGraph ListScheduler::ActDependencyGraph() const {
  throw std::logic_error("not built");
}

Solution ListScheduler::InitialSchedule(const std::vector<InstrId>&, const std::vector<InstrId>&,
                                        bool, bool, const SchedulerServices&) {
  throw std::logic_error("not built");
}

void ListScheduler::Schedule(const Solution&, bool, bool) { throw std::logic_error("not built"); }

void ListScheduler::DoIt(const Solution&, bool) { throw std::logic_error("not built"); }

}  // namespace ruvo::compile::schedule
