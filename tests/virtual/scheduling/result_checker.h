#pragma once
// An independent check of a scheduling result against its own code, from
// the rules alone: (a) every instruction but a merge comes after the
// producers of what it reads; (b) buffers of different storage whose live
// ranges meet share no address, spill slots none at all, and each placement
// lies inside one bank; (c) every destination is placed, a spill slot in the
// external bank.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "virtual/code/buffer_accesses.h"
#include "virtual/code/instruction_printers.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/scheduler.h"
#include "virtual/scheduling/sequential_allocator.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::testing {

inline std::vector<instructions::InstrId> Order(
    const instructions::CodeEmitter<instructions::VirtualInstruction>& code) {
  return {code.begin(), code.end()};
}

inline void CheckResult(const vyn::Arch& arch, const schedule::ScheduleResult& result) {
  using buffer::XBuf;
  using instructions::InstrId;
  using instructions::VirtualInstruction;
  const auto& code = result.code;
  const std::vector<InstrId> order = Order(code);
  std::map<XBuf, size_t> written_at;
  for (size_t p = 0; p < order.size(); ++p) {
    for (const XBuf& d : instructions::GetDestinations(code(order[p]))) written_at.emplace(d, p);
  }
  // (a) every instruction but a merge comes after the producers of what it reads.
  for (size_t p = 0; p < order.size(); ++p) {
    const VirtualInstruction& instr = code(order[p]);
    if (std::holds_alternative<instructions::MergeSubTiles>(instr)) continue;
    for (const XBuf& s : instructions::GetSources(instr)) {
      ASSERT_TRUE(written_at.contains(s)) << instructions::to_string(order[p]);
      EXPECT_LT(written_at.at(s), p) << instructions::to_string(order[p]);
    }
  }
  // (c) every destination is placed, a spill slot inside the external bank.
  for (const auto& [buf, p] : written_at) {
    const auto placed = result.buffers.find(buf);
    if (placed == result.buffers.end()) {
      ADD_FAILURE() << buf << " is not placed";
      continue;
    }
    if (!std::holds_alternative<buffer::Buffer<buffer::SPILL>>(buf)) continue;
    const PhysicalBuffer& pb = placed->second;
    EXPECT_EQ(pb.memory, Memory::DDR_DATA_M) << buf;
    EXPECT_GE(pb.offset, 0) << buf;
    EXPECT_LE(int64_t{pb.offset} + pb.size - 1, 2147483646) << buf;
  }
  // (b) live ranges per storage, inclusive; what an interconnect group reads
  // is kept to its last member (units and groups are not known here, so the
  // allocator's wider ranges are only ever more cautious).
  schedule::BufferLedger ledger;
  ledger.Populate(code);
  std::map<XBuf, std::pair<size_t, size_t>> live;
  const auto touch = [&](const XBuf& buf, size_t p) {
    const XBuf root = ledger.AliasOf(buf);
    auto [it, fresh] = live.try_emplace(root, p, p);
    it->second.first = std::min(it->second.first, p);
    it->second.second = std::max(it->second.second, p);
  };
  for (size_t p = 0; p < order.size(); ++p) {
    for (const XBuf& s : instructions::GetSources(code(order[p]))) touch(s, p);
    for (const XBuf& d : instructions::GetDestinations(code(order[p]))) touch(d, p);
  }
  std::vector<std::pair<XBuf, PhysicalBuffer>> placed;
  for (const auto& [root, range] : live) {
    if (!result.buffers.contains(root)) continue;
    const PhysicalBuffer& pb = result.buffers.at(root);
    if (pb.memory == Memory::DATA_M || pb.memory == Memory::WEIGHT_M) {
      EXPECT_EQ(schedule::BankOf(arch, pb), schedule::BankOf(arch, {pb.memory, pb.offset + pb.size - 1, 1}))
          << root;
    }
    placed.emplace_back(root, pb);
  }
  for (size_t i = 0; i < placed.size(); ++i) {
    for (size_t j = i + 1; j < placed.size(); ++j) {
      const auto& [a, pa] = placed[i];
      const auto& [b, pb] = placed[j];
      if (pa.memory != pb.memory) continue;
      const auto& ra = live.at(a);
      const auto& rb = live.at(b);
      const bool slots = pa.memory == Memory::DDR_DATA_M;
      if (!slots && (ra.second < rb.first || rb.second < ra.first)) continue;
      const bool apart = pa.offset + pa.size <= pb.offset || pb.offset + pb.size <= pa.offset;
      EXPECT_TRUE(apart) << a << " and " << b;
    }
  }
}

}  // namespace ruvo::compile::testing
