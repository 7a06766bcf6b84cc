// Time keeping: the readiness scan, the event loop of one subgraph and the
// report of a locked program.

#include <iomanip>
#include <iostream>
#include <sstream>

#include "sim/simulator.h"

namespace ruvo::sim::detail {

namespace {

void PrintSema(std::ostream& os, const vyn::Sema& sema) {
  os << "Sema(" << sema.from << ',' << sema.to << ',' << sema.memory
     << (sema.dep_type == vyn::DepType::RAW ? ",RAW" : ",WAR") << ')';
}

}  // namespace

// Brings the machine back to rest after a run that ended early, by a lock or an exception.
// RunSubgraph calls it when unfinished_ is still set.
void Machine::ReturnToIdle() {
  events_.clear();
  free_slots_.clear();
  // With the events gone nothing refers to a slot any more, so each one becomes free. The list was
  // cleared first so that no slot is in it twice.
  for (uint32_t slot = 0; slot < in_flight_.size(); ++slot) free_slots_.push_back(slot);
  for (auto& [unit, module] : modules_) {
    module.running = false;
    module.queue.clear();
    module.needs.head = nullptr;
  }
  for (auto& [sema, count] : sema_) count = 0;
  // In place: the heads' needs point at these counts.
  for (auto& [bank, ports] : ports_left_) ports = idle_ports_.at(bank);
}

bool Machine::RunSubgraph(const UnitCode& code) {
  // The queues hold pointers into the prepared code, so it lives in a member and not in a
  // temporary.
  prepared_ = Prepare(code);
  return RunSubgraph(prepared_);
}

bool Machine::RunSubgraph(const PreparedCode& code) {
  if (unfinished_) ReturnToIdle();
  // Stays set on every early exit; only the successful end clears it.
  unfinished_ = true;
  for (const auto& [unit, list] : code) {
    Module& module = modules_[unit];
    module.queue.clear();
    for (const PreparedInstruction& instruction : list) module.queue.push_back(&instruction);
    module.needs.head = nullptr;
  }
  // Fills the event list for the first time; without this scan the loop below would never run.
  StartReadyInstructions();
  while (!events_.empty()) {
    now_ = events_.earliest();
    // The whole batch is handled before the next scan, so an instruction starting in this cycle
    // sees every port and semaphore the batch gives back.
    for (const Event& event : events_.PopEarliest()) {
      InFlight& started = in_flight_[event.slot];
      if (!event.release) {
        Complete(started);
        continue;
      }
      Release(started);
      // The slot is freed at release, not at completion, because Release still reads its
      // instructions and ports.
      free_slots_.push_back(event.slot);
    }
    StartReadyInstructions();
  }
  // No event is left that could change a count, so an instruction still queued can never start.
  for (const auto& [unit, module] : modules_) {
    if (!module.queue.empty()) {
      DumpLockedState(std::cerr);
      return false;
    }
  }
  for (const auto& [sema, state] : sema_) {
    if (state != 0) {
      std::ostringstream name;
      PrintSema(name, sema);
      RefuseProgram("state == 0 " + name.str() + " is left in inconsistent state after simulation");
    }
  }
  unfinished_ = false;
  return true;
}

void Machine::StartReadyInstructions() {
  // Chains go first and so take ports before the single instructions do. Among the singles, each
  // start takes its ports at once and later modules see what remains.
  StartReductionChains();
  for (auto& [unit, module] : modules_) {
    if (!Ready(unit, module, ReadyFilter::Singles)) continue;
    ++module.started;
    module.start_cycles.push_back(now_);
    StartInstruction(unit, module);
    PopHead(module);
  }
}

void Machine::DumpLockedState(std::ostream& os) {
  os << "\n!!! LOCKED !!!\n"
     << "\nInstructions remaining:\n";
  for (auto& [unit, module] : modules_) {
    if (module.queue.empty()) continue;
    const PreparedInstruction& head = *module.queue.front();
    os << std::setw(16) << std::left << unit << std::right;
    const bool ready = !module.running && Ready(unit, module, ReadyFilter::Any);
    os << (ready ? "     READY " : " NOT READY ");
    // The id prints as its upper and lower 32 bits: 0x100000002 becomes 1.2.
    const auto id = static_cast<uint64_t>(head.location.id);
    os << ' ' << std::setw(3) << module.started + 1 << '/' << std::setw(3) << module.total << ' '
       << (id >> 32) << '.' << (id & 0xFFFFFFFFu) << ' ';
    std::visit([&](const auto& r) { os << r; }, head.instruction);
    os << "\n  banks: ";
    const char* separator = "";
    for (const auto& [memory, bank] : Banks(head.instruction)) {
      os << separator << memory << ':' << bank;
      separator = ", ";
    }
    os << '\n';
  }
  os << "\nSemaphore states:\n";
  for (const auto& [sema, count] : sema_) {
    PrintSema(os, sema);
    os << " = " << count << '\n';
  }
  os << "\nPorts left:\n";
  for (const auto& [bank, ports] : ports_left_) {
    os << std::get<0>(bank) << ':' << std::get<1>(bank) << " = " << ports << '\n';
  }
}

}  // namespace ruvo::sim::detail
