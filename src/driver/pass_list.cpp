/*
 * Keeps one ordered table of module rewrites and a loop that walks it for a chosen road. Each
 * entry pairs a mask of roads with a captureless function, so a module enters by value, goes
 * through the matching entries and comes out rewritten. What an entry needs beyond the module
 * travels in one shared PassContext, which the parameter step also fills for the stages after the
 * list. Table order is execution order, so moving an entry changes the module its successors
 * receive.
 */
#include "driver/pass_list.h"

#include <iostream>
#include <iterator>
#include <utility>

#include "config/ccfg.h"
#include "ir/pass_print_hv_ir.h"
#include "virtual/passes/accelerator_nodes.h"
#include "virtual/passes/pass_attach_quantization_info.h"
#include "virtual/passes/pass_compute_offsets.h"
#include "virtual/passes/pass_densify_groups.h"
#include "virtual/passes/pass_duplicate_nodes.h"
#include "virtual/passes/pass_fix_residuals.h"
#include "virtual/passes/pass_fold_constants.h"
#include "virtual/passes/pass_fold_quantize.h"
#include "virtual/passes/pass_insert_bias.h"
#include "virtual/passes/pass_limit_batch_dimension.h"
#include "virtual/passes/pass_map_clip_to_act.h"
#include "virtual/passes/pass_map_silu_to_hswish.h"
#include "virtual/passes/pass_merge_act_regular.h"
#include "virtual/passes/pass_merge_act_residual.h"
#include "virtual/passes/pass_merge_pad.h"
#include "virtual/passes/pass_pack_concat_channels.h"
#include "virtual/passes/pass_pad_io_channels.h"
#include "virtual/passes/pass_replace_add.h"
#include "virtual/passes/pass_transform_conv.h"
#include "virtual/passes/pass_update_bias.h"
#include "vyn/ip-api/arch.h"

namespace ruvo::compile {
namespace {

// Each road owns one bit, so kBoth is 1 | 2 = 3 and overlaps with either road's mask.
constexpr uint8_t kAccelerator = static_cast<uint8_t>(Road::kAccelerator);
constexpr uint8_t kBoth = kAccelerator | static_cast<uint8_t>(Road::kInterpreterHw);
constexpr uint8_t kInterpreterHw = static_cast<uint8_t>(Road::kInterpreterHw);

// Fits the node check to the pass signature: it visits each function and hands the module on
// unchanged, which lets it stand in the table just ahead of the parameter computation.
ir::InternalModule CheckAcceleratorModule(ir::InternalModule mod, PassContext&) {
  for (const auto& function : mod.functions) CheckAcceleratorNodes(function.second);
  return mod;
}

// The small-channel choice is made on the module the parameters are built
// from, so both see the same layouts.
ir::InternalModule ComputeParameters(ir::InternalModule mod, PassContext& c) {
  // Has to be stored before the next line passes it on. The set and the filled parameters stay in
  // the context, where the caller finds them after the run.
  c.small_channels = GetSmallChannelsOptNodes(mod, c.arch);
  return passComputeParametersOffsets(mod, c.arch, *c.config, c.small_channels, c.parameters);
}

// A name is not a unique key: PassPadIoChannels stands here three times, so only the position
// tells its runs apart.
constexpr NamedPass kPasses[] = {
    {"PassLimitBatchDimension", kAccelerator,
     [](ir::InternalModule m, PassContext& c) {
       // Dereferencing config is limited to accelerator entries, because the other road leaves it
       // null; quantization is the mirror case in the last entry.
       return PassLimitBatchDimension(m, static_cast<int64_t>(c.config->batch_cutting_factor));
     }},
    {"PassMapSiLUToHSwish", kBoth, [](ir::InternalModule m, PassContext&) { return PassMapSiLUToHSwish(m); }},
    {"PassFoldQuantize", kBoth, [](ir::InternalModule m, PassContext&) { return PassFoldQuantize(m); }},
    {"PassReplaceAdd", kAccelerator, [](ir::InternalModule m, PassContext&) { return PassReplaceAdd(m); }},
    {"PassTransformToConv", kBoth, [](ir::InternalModule m, PassContext&) { return PassTransformToConv(m); }},
    {"PassDensifyGroups", kAccelerator, [](ir::InternalModule m, PassContext& c) { return PassDensifyGroups(m, c.arch); }},
    // The accelerator packs these concatenations into an act layer that a
    // residual add then folds; "InterpreterHw" packs them too, so both
    // round the add alike.
    {"PassPackConcatChannels", kBoth, [](ir::InternalModule m, PassContext& c) { return PassPackConcatChannels(m, c.arch); }},
    {"PassPadIoChannels", kAccelerator, [](ir::InternalModule m, PassContext& c) { return PassPadIoChannels(m, c.arch); }},
    {"ExecuteConstants", kBoth, [](ir::InternalModule m, PassContext&) { return ExecuteConstants(m); }},
    {"PassDuplicateNodes", kBoth, [](ir::InternalModule m, PassContext&) { return PassDuplicateNodes(m); }},
    {"passFusePadAndQConv", kBoth, [](ir::InternalModule m, PassContext&) { return passFusePadAndQConv(m); }},
    {"passFusePadAndMaxPool", kBoth, [](ir::InternalModule m, PassContext&) { return passFusePadAndMaxPool(m); }},
    {"PassInsertBias", kBoth, [](ir::InternalModule m, PassContext&) { return PassInsertBias(m); }},
    {"PassFixResidual", kBoth, [](ir::InternalModule m, PassContext& c) { return PassFixResidual(m, c.arch); }},
    {"PassPadIoChannels", kAccelerator, [](ir::InternalModule m, PassContext& c) { return PassPadIoChannels(m, c.arch); }},
    {"PassUpdateBias", kAccelerator, [](ir::InternalModule m, PassContext&) { return PassUpdateBias(m); }},
    {"passMergeRegularActivation", kBoth,
     [](ir::InternalModule m, PassContext& c) { return passMergeRegularActivation(m, c.arch); }},
    {"passMergeResidualActivation", kBoth,
     [](ir::InternalModule m, PassContext& c) { return passMergeResidualActivation(m, c.arch); }},
    {"PassMapClipToActRegular", kAccelerator,
     [](ir::InternalModule m, PassContext& c) { return PassMapClipToActRegular(m, c.arch); }},
    {"PassPadIoChannels", kAccelerator, [](ir::InternalModule m, PassContext& c) { return PassPadIoChannels(m, c.arch); }},
    {"CheckAcceleratorNodes", kAccelerator, CheckAcceleratorModule},
    {"passComputeParametersOffsets", kAccelerator, ComputeParameters},
    {"PassPreserveInputOrder", kBoth,
     [](ir::InternalModule m, PassContext& c) { return PassPreserveInputOrder(m, c.input_order); }},
    {"PassAttachQuantizationInfo", kInterpreterHw,
     [](ir::InternalModule m, PassContext& c) { return PassAttachQuantizationInfo(m, *c.quantization); }},
};

}  // namespace

// The span views a constant with static lifetime, so it stays valid for the whole program.
std::span<const NamedPass> PassList() { return kPasses; }

ir::InternalModule RunPassList(ir::InternalModule mod, Road road, PassContext& context, bool dump) {
  const auto bit = static_cast<uint8_t>(road);
  // The place counts skipped entries too. On the InterpreterHw road place 0 is passed over, so the
  // first dump is headed 1.
  for (size_t place = 0; place < std::size(kPasses); ++place) {
    const NamedPass& pass = kPasses[place];
    // For example, roads 1 against bit 2 gives 0 and skips the entry, while roads 3 against bit 2
    // gives 2 and runs it.
    if ((pass.roads & bit) == 0) continue;
    // The module is moved in and replaced by the result, so a pass that throws leaves no usable
    // module here.
    mod = pass.run(std::move(mod), context);
    if (dump) {
      std::cout << "RUVO IR after pass " << place << " " << pass.name << ":\n";
      PassPrintHvIr(mod);
    }
  }
  return mod;
}

}  // namespace ruvo::compile
