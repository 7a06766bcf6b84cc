#pragma once
// The accelerator road of a compile: the rewrite pipeline, the cutting into
// subgraphs and their virtual code, then one task per fused subgraph that
// schedules, allocates, lowers and synchronises it, under an interrupt
// scope that lets Ctrl+C cut the optimisation short.

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "artefact/func_low.h"
#include "artefact/io_area.h"
#include "ir/graph.h"
#include "virtual/code/instructions.h"
#include "virtual/params/subgraph_parameters.h"
#include "virtual/passes/pass_preserve_input_order.h"

namespace ruvo::vyn {
struct Arch;
}  // namespace ruvo::vyn

namespace thread_pool {
class ThreadPool;
}  // namespace thread_pool

namespace ruvo::compile::schedule {
class ProgressBars;
}  // namespace ruvo::compile::schedule

namespace ruvo::compile {

class CCfg;

// What one scheduling task works on: a fused subgraph's virtual code.
struct SubFuncHigh {
  instructions::CodeEmitter<instructions::VirtualInstruction> code;
  SubGraphIoArea io_area;
  int32_t spill_base = 0;
};

// The front half of a compile: the one function rewritten and cut into its
// scheduling tasks, with what the packing needs of it.
struct CompilePlan {
  std::string function;
  std::map<std::string, SubGraphParameters> parameters;
  std::vector<Identity> identities;
  std::vector<SubFuncHigh> tasks;  // in subgraph order
};

// Throws as InternalCompile does before its scheduling stage; `mod` ends up
// holding the rewritten module.
CompilePlan PlanCompile(const ir::Module& host, const InputOrder& input_order, ir::InternalModule& mod,
                        const vyn::Arch& arch, const CCfg& config);

// Schedules, allocates, lowers and synchronises task `index` of `function`
// (its checkpoints are "<function>_sub_<index>"). `stop` cuts the
// optimisation short; `failed` aborts it.
SubFuncLow CompileSubFunction(const vyn::Arch& arch, const CCfg& config, const std::string& function,
                              int32_t index, SubFuncHigh task, schedule::ProgressBars& bars,
                              thread_pool::ThreadPool& pool, std::atomic<bool>& stop, std::atomic<bool>& failed);

// The one function's lowered form under its name; `mod` ends up holding the
// rewritten module. Throws std::invalid_argument for a module of other than
// one function (internal or host), for what Validate refuses, and for
// batch_cutting_factor above 1 on "VerilatorSimulator", all before any
// pass; passes on what the passes, the cutting and the tasks throw (of
// several failed tasks, see RunCompileTasks).
std::map<std::string, FuncLow> InternalCompile(const ir::Module& host, const InputOrder& input_order,
                                               ir::InternalModule& mod, const vyn::Arch& arch,
                                               const CCfg& config);

// With use_small_acc_mem, the accumulator tile limits against the bank:
// throws std::invalid_argument when their area exceeds acc_mem_bank_size,
// warns when it is smaller.
void Validate(const vyn::Arch& arch, const CCfg& config);

// Moves each function's packed parameters into its params, re-laid for the
// wide-kernel loads with wide_kernel_mode (std::out_of_range "(Sub)Kernel
// data is out of range" for a load past their end). A function without
// parameters gets an empty entry.
void PassUpdateSubkernelParams(std::map<std::string, SubGraphParameters>& parameters,
                               std::map<std::string, FuncLow>& functions, const vyn::Arch& arch,
                               const CCfg& config);

}  // namespace ruvo::compile
