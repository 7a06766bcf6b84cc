/*
 * Asks InputCanBeDuplicated about every node of every function and collects the ids that pass. An
 * Upsampling is judged by the model input behind it, and that input by all of its readers, so an
 * input and its Upsamplings enter the set together or not at all.
 */
#include "virtual/params/small_channel_selection.h"

namespace ruvo::compile {
namespace {

bool IsPlainConvolution(const ir::InternalOperator& node) {
  const auto* conv = node.get<ir::QuantizedConv2d>();
  return conv != nullptr && conv->dilations.h == 1 && conv->dilations.w == 1 && conv->groups == 1;
}

bool ReaderAllowsDuplication(const Relations& rel, const std::string& reader) {
  const auto& readers_of_reader = rel.consumers.at(reader);
  const ir::InternalOperator& q = rel.ops.at(reader);
  if (IsPlainConvolution(q)) return true;
  if (!q.is<ir::Upsampling>()) return false;
  // Looks one level down only: a second Upsampling among the readers is no plain convolution and
  // fails. An empty reader list passes.
  for (const auto& c : readers_of_reader) {
    if (!IsPlainConvolution(rel.ops.at(c))) return false;
  }
  return true;
}

}  // namespace

bool InputCanBeDuplicated(const Relations& rel, const vyn::Arch& arch, const std::string& t) {
  const ir::InternalOperator& p = rel.ops.at(t);
  if (const auto* up = p.get<ir::Upsampling>()) {
    // Behind a second Upsampling the input never qualifies (that Upsampling
    // reads the first); stopping here also ends a cycle of them.
    if (rel.ops.at(up->input.id).is<ir::Upsampling>()) return false;
    // The answer also depends on the other readers of that input, not just on those of this
    // Upsampling.
    return InputCanBeDuplicated(rel, arch, up->input.id);
  }
  const auto* var = p.get<ir::Var>();
  if (var == nullptr) return false;
  for (const auto& reader : rel.consumers.at(t)) {
    if (!ReaderAllowsDuplication(rel, reader)) return false;
  }
  const int32_t cin = var->output.shape.shape.at(1);
  // Both limits count: with 16 channels and data_row_merge 4, 4 inputs pass and 5 do not; with 4
  // channels, 4 inputs fail the first test.
  return cin < arch.channels && cin <= arch.data_row_merge;
}

SmallChannelSet GetSmallChannelsOptNodes(const ir::InternalModule& mod, const vyn::Arch& arch) {
  SmallChannelSet set;
  for (const auto& [name, graph] : mod.functions) {
    const Relations rel(graph);
    for (const auto& id : rel.order) {
      if (InputCanBeDuplicated(rel, arch, id)) set.insert(id);
    }
  }
  return set;
}

}  // namespace ruvo::compile
