/*
 * Pairs each instruction of a later batch with its batch 0 counterpart by walking two iterators
 * over the same code in step. It must run right after that batch is emitted, since the walk goes
 * to the end of the code.
 */
#include "virtual/compile/batch_link.h"

#include <iterator>
#include <stdexcept>
#include <string>
#include <variant>

#include "ir/internal_check.h"
#include "virtual/code/instruction_printers.h"

namespace ruvo::compile {
namespace {

using instructions::InstrId;
using instructions::VirtualInstruction;

int32_t BatchOf(const VirtualInstruction& instr) {
  return std::visit([](const auto& r) { return r.batch; }, instr);
}

void SetB0(VirtualInstruction& instr, InstrId b0) {
  std::visit([b0](auto& r) { r.b0 = b0; }, instr);
}

}  // namespace

void LinkToBatch0(instructions::CodeEmitter<VirtualInstruction>& code, std::size_t first_of_batch,
                  int32_t batch) {
  auto k = std::next(code.begin(), static_cast<std::ptrdiff_t>(first_of_batch));
  auto z = code.begin();
  for (; k != code.end(); ++k, ++z) {
    VirtualInstruction& instr = code(*k);
    // Tested before the skip below: as *k is no weight load, the skip stops at k at the latest and
    // cannot run off the end.
    if (std::holds_alternative<instructions::LoadWeight>(instr)) {
      throw std::logic_error("Unexpected LoadWeight in batch " + std::to_string(batch));
    }
    while (std::holds_alternative<instructions::LoadWeight>(code(*z))) ++z;
    // With batch 0 as load, conv, act and batch 1 as conv, act, k starts at position 3 and z, past
    // the load, at 1.
    const VirtualInstruction* batch0_instr_p = &code(*z);
    const int32_t b0_instr_batch = BatchOf(*batch0_instr_p);
    RUVO_CHECK_EQ(b0_instr_batch, 0) << to_string(*z) << " not in batch #0";
    RUVO_CHECK_EQ(batch0_instr_p->index(), instr.index())
        << " Batch #0 instruction " << to_string(*z) << " " << *batch0_instr_p
        << " of different type than " << to_string(*k) << " " << instr;
    SetB0(instr, *z);
  }
}

}  // namespace ruvo::compile
