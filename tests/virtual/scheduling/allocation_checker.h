#pragma once
// An independent check of an allocation against its own final code: every
// instruction but a merge comes after the writers of what it reads, every
// destination but a spill slot is placed inside one bank, and buffers live
// at one position never share an address. Live ranges are taken per storage
// buffer, inclusive; what an interconnect group reads is kept to its last
// member by the allocator, so its wider ranges are only ever more cautious.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <utility>
#include <variant>
#include <vector>

#include "virtual/buffer_accesses.h"
#include "virtual/instructions.h"
#include "virtual/scheduling/buffer_ledger.h"
#include "virtual/scheduling/physical_buffer.h"
#include "virtual/scheduling/sequential_allocator.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile::testing {

inline void CheckAllocation(const vyn::Arch& arch,
                            const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                            const std::map<buffer::XBuf, PhysicalBuffer>& buffers) {
  using buffer::XBuf;
  using instructions::InstrId;
  const std::vector<InstrId> order(code.begin(), code.end());
  std::map<XBuf, size_t> written_at;
  for (size_t p = 0; p < order.size(); ++p) {
    for (const XBuf& d : instructions::GetDestinations(code(order[p]))) written_at.emplace(d, p);
  }
  for (size_t p = 0; p < order.size(); ++p) {
    const auto& instr = code(order[p]);
    if (std::holds_alternative<instructions::MergeSubTiles>(instr)) continue;
    for (const XBuf& s : instructions::GetSources(instr)) {
      ASSERT_TRUE(written_at.contains(s)) << instructions::to_string(order[p]);
      EXPECT_LT(written_at.at(s), p) << instructions::to_string(order[p]);
    }
  }
  for (const auto& [buf, p] : written_at) {
    if (std::holds_alternative<buffer::Buffer<buffer::SPILL>>(buf)) continue;
    EXPECT_TRUE(buffers.contains(buf)) << buf;
  }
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
    if (!buffers.contains(root)) continue;
    const PhysicalBuffer& pb = buffers.at(root);
    if (pb.memory == Memory::DATA_M || pb.memory == Memory::WEIGHT_M) {
      EXPECT_EQ(schedule::BankOf(arch, pb),
                schedule::BankOf(arch, {pb.memory, pb.offset + pb.size - 1, 1}))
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
      if (ra.second < rb.first || rb.second < ra.first) continue;
      const bool apart = pa.offset + pa.size <= pb.offset || pb.offset + pb.size <= pa.offset;
      EXPECT_TRUE(apart) << a << " and " << b;
    }
  }
}

}  // namespace ruvo::compile::testing
