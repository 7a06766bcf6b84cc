#include "driver/run_ruvo_passes_for_int_hw.h"

#include "virtual/passes/pass_attach_quantization_info.h"
#include "virtual/passes/pass_duplicate_nodes.h"
#include "virtual/passes/pass_fix_residuals.h"
#include "virtual/passes/pass_fold_constants.h"
#include "virtual/passes/pass_fold_quantize.h"
#include "virtual/passes/pass_insert_bias.h"
#include "virtual/passes/pass_map_silu_to_hswish.h"
#include "virtual/passes/pass_merge_act_regular.h"
#include "virtual/passes/pass_merge_act_residual.h"
#include "virtual/passes/pass_merge_pad.h"
#include "virtual/passes/pass_pack_concat_channels.h"
#include "virtual/passes/pass_transform_conv.h"

namespace ruvo::compile {

ir::InternalModule RunRuvoPassesForIntHw(const ir::InternalModule& mod, const vyn::Arch& arch,
                                         const InputOrder& input_order,
                                         const ir::QuantizationMap& qtz_info) {
  ir::InternalModule m = PassMapSiLUToHSwish(mod);
  m = PassFoldQuantize(m);
  m = PassTransformToConv(m);
  // The accelerator road packs these concatenations into an act layer that a
  // residual add then folds; packed here too, both round the add alike.
  m = PassPackConcatChannels(m, arch);
  m = ExecuteConstants(m);
  m = PassDuplicateNodes(m);
  m = passFusePadAndQConv(m);
  m = passFusePadAndMaxPool(m);
  m = PassInsertBias(m);
  m = PassFixResidual(m, arch);
  m = passMergeRegularActivation(m, arch);
  m = passMergeResidualActivation(m, arch);
  m = PassPreserveInputOrder(m, input_order);
  return PassAttachQuantizationInfo(m, qtz_info);
}

}  // namespace ruvo::compile
