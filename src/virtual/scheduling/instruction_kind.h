#pragma once
// The two instruction families the scheduler treats as one: convolutions
// (plain and depthwise), which make up super convolutions, and the acts that
// read their accumulators.

#include <variant>

#include "virtual/code/code.h"
#include "virtual/code/instr_id.h"
#include "virtual/code/instructions.h"

namespace ruvo::compile::schedule {

inline bool IsConv(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::Convolution>(instruction) ||
         std::holds_alternative<instructions::DWConvolution>(instruction);
}

inline bool IsAct(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::ActRegular>(instruction) ||
         std::holds_alternative<instructions::ActResidual>(instruction);
}

// Transparent to scheduling: its readers wait for what it waited for.
inline bool IsMerge(const instructions::VirtualInstruction& instruction) {
  return std::holds_alternative<instructions::MergeSubTiles>(instruction);
}

// An id the code does not hold throws std::out_of_range.
inline bool IsConv(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                   instructions::InstrId id) {
  return IsConv(code(id));
}

inline bool IsAct(const instructions::CodeEmitter<instructions::VirtualInstruction>& code,
                  instructions::InstrId id) {
  return IsAct(code(id));
}

}  // namespace ruvo::compile::schedule
