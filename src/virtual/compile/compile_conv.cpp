// The convolution rule of the compile visitor: ordinary, small-channel,
// depthwise, dilated depthwise and grouped layers.

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "ir/internal_check.h"
#include "ir/printers.h"
#include "virtual/compile/address_arithmetic.h"
#include "virtual/compile/compile_visitor.h"
#include "virtual/compile/decompose_convolution.h"
#include "virtual/params/depthwise_dilation_params.h"
#include "virtual/params/small_channels_params.h"

namespace ruvo::compile {
namespace {

using instructions::ACC;
using instructions::Buffer;
using instructions::DATA;

// Where one weight load reads inside the layer's record, in weights (one
// byte each, as every record layout writes them).
struct WeightBlock {
  int64_t first;  // from the record's start
  int64_t count;
};

template <typename Conv>
void RequireInsideRecord(const Conv& n, const ConvParameters& p, const WeightBlock& b) {
  if (b.first < 0 || b.first + b.count > static_cast<int64_t>(p.data.size())) {
    throw std::logic_error("Weight load of layer " + n.output.id + " reads weights " +
                           std::to_string(b.first) + " to " + std::to_string(b.first + b.count) +
                           " of a record of " + std::to_string(p.data.size()));
  }
}

template <typename Conv>
[[noreturn]] void RefuseUnknownKind(const Conv& n) {
  std::ostringstream os;
  os << "Unknown convolution type: " << n;
  throw std::logic_error(os.str());
}

StructuredOutput ConvSlice(const std::vector<Buffer<ACC>>& accs,
                           std::vector<std::vector<TileMap>> tile_maps, const Dependencies& deps) {
  StructuredOutput slice;
  for (const auto& acc : accs) slice.outs.push_back(Output{acc, deps});
  slice.tile_maps = std::move(tile_maps);
  slice.oh = deps.otile.Height();
  slice.ow = deps.otile.Width();
  return slice;
}

}  // namespace

template <typename Conv>
void CompileVisitor::CompileConv(const Conv& n) {
  const ConvParameters& p = params_.conv_params.at(n.output.id);
  const auto& wdims = n.weights.shape.shape;
  if (wdims.size() < 4) {
    throw std::out_of_range("Weights of layer " + n.output.id +
                            " need the dims (O, I, KH, KW), have " + std::to_string(wdims.size()));
  }
  const int32_t out_w = wdims[0], in_w = wdims[1], kh = wdims[2], kw = wdims[3];
  const int32_t ch = arch_.channels;
  const int acc_h = ccfg_.max_acc_tile_height;
  const int acc_w = ccfg_.max_acc_tile_width;
  const int64_t oh = deps_.otile.Height(), ow = deps_.otile.Width();
  const size_t sub_tiles = static_cast<size_t>(((oh + acc_h - 1) / acc_h) * ((ow + acc_w - 1) / acc_w));
  const int32_t in_ch = shapes_[n.input.id].shape.at(1);
  const std::string& layer = n.output.id;
  const std::string what = "Weight address of layer " + layer;
  instructions::IdGen& ids = *emitter_.code().id_gen();
  auto& sliced = outputs[layer];

  // The byte address of weight `first` of the record.
  const auto address = [&](int64_t first) {
    return ByteAddress(MulAdd(1, first, p.offset, what), arch_.w_width, what);
  };
  const auto decompose = [&](std::vector<Buffer<ACC>>& accs, const Output& piece,
                             Buffer<instructions::WEIGHT> weights, bool accumulate, bool small) {
    return DecomposeConvolution(emitter_, n, acc_h, acc_w, accs, std::get<Buffer<DATA>>(piece.buffer),
                                piece.dep.otile, weights, deps_, p.input_zero_point, accumulate, small, batch_);
  };

  if (n.groups < 1) RefuseUnknownKind(n);

  if (n.groups == 1) {
    const bool small = small_channel_nodes_.count(n.input.id) != 0;
    if (in_w % ch != 0) {
      throw std::logic_error("Expected input channels to be a multiple of Arch.channels");
    }
    const int32_t och_high = n.outputChannels / ch;
    if (outputs.count(n.input.id) == 0) throw std::logic_error("Expected to find previous outputs");
    const int64_t kp =
        small ? SmallChannelsParameters(kh, kw, 0, in_w, n.outputChannels, arch_).num_sub_kernels
              : int64_t{kh} * kw;
    const auto& inputs = outputs.at(n.input.id);
    const int64_t num_in = static_cast<int64_t>(inputs.size());
    const int64_t block = kp * ch * ch;
    for (int32_t oc = 0; oc < och_high; ++oc) {
      std::vector<Buffer<ACC>> accs(sub_tiles);
      std::vector<std::vector<TileMap>> maps;
      for (int64_t i = 0; i < num_in; ++i) {
        for (const Output& piece : inputs[i].outs) {
          const WeightBlock b{MulAdd(oc * num_in + i, block, 0, what), kp * ch * ch};
          RequireInsideRecord(n, p, b);
          instructions::LoadWeight load;
          load.dest = ids.NewBuffer<instructions::WEIGHT>();
          load.buff_addr = address(b.first);
          load.count = ToInt32(kp * ch, what);
          // Inputs narrower than a slice may spread one block over several
          // weight buffers; the driver's single copy keeps this at 0.
          if (ch > in_ch) {
            RUVO_CHECK_GE(weight_copies_, 1) << "weight copies";
            const int32_t copy = (*weight_copy_index_)[load.buff_addr];
            (*weight_copy_index_)[load.buff_addr] = (copy + 1) % weight_copies_;
            load.copy_index = copy;
          }
          load.id = ids.NewInstrId();
          load.batch = batch_;
          maps.push_back(decompose(accs, piece, emitter_.EmitCached(load), i > 0, small));
        }
      }
      sliced.push_back(ConvSlice(accs, std::move(maps), deps_));
    }
    return;
  }

  if (IsDepthwise(n)) {
    const int32_t och_high = n.groups / ch;
    if (outputs.count(n.input.id) == 0) throw std::logic_error("Expected to find previous outputs");
    const int64_t packed_kw =
        n.dilations.h > 1 && n.dilations.w > 1
            ? DepthwiseConvDilationParameters(kh, kw, n.dilations.w, 3).packed_width
            : kw;
    const int64_t kp = kh * packed_kw;
    const auto& inputs = outputs.at(n.input.id);
    if (static_cast<int64_t>(inputs.size()) != och_high) {
      throw std::logic_error("Expected previous outputs size to be equal to output channels high");
    }
    for (int32_t oc = 0; oc < och_high; ++oc) {
      std::vector<Buffer<ACC>> accs(sub_tiles);
      std::vector<std::vector<TileMap>> maps;
      const WeightBlock b{oc * kp * ch, kp * ch};
      RequireInsideRecord(n, p, b);
      for (const Output& piece : inputs[oc].outs) {
        const auto weights = emitter_.EmitLoadWeight(address(b.first), ToInt32(kp, what), batch_);
        maps.push_back(decompose(accs, piece, weights, false, false));
      }
      sliced.push_back(ConvSlice(accs, std::move(maps), deps_));
    }
    return;
  }

  if (outputs.count(n.input.id) == 0) throw std::logic_error("Expected to find previous outputs");
  const auto& inputs = outputs.at(n.input.id);
  const int64_t num_inputs = static_cast<int64_t>(inputs.size());
  if (num_inputs == 0) {
    throw std::logic_error("Grouped layer " + layer + " has no input slices");
  }
  const int64_t och_high = out_w / ch;
  const int64_t block = int64_t{kh} * kw * ch * ch;
  // The record holds och_high rows of in_w / ch blocks: the address rule
  // below names those blocks only for these input widths.
  const bool split_inputs = och_high < num_inputs;
  const int64_t expected_in = split_inputs ? num_inputs * ch : ch;
  if (in_w != expected_in) {
    throw std::logic_error("Grouped layer " + layer + " has weights for " + std::to_string(in_w) +
                           " input channels, expected " + std::to_string(expected_in));
  }
  for (int64_t oc = 0; oc < och_high; ++oc) {
    std::vector<Buffer<ACC>> accs(sub_tiles);
    std::vector<std::vector<TileMap>> maps;
    std::vector<const StructuredOutput*> contributing;
    int64_t first_block = 0;
    if (split_inputs) {
      if (num_inputs % och_high != 0) {
        throw std::logic_error("Number of inputs panes are not a multiple of och_high");
      }
      const int64_t ratio = num_inputs / och_high;
      for (int64_t j = 0; j < ratio; ++j) contributing.push_back(&inputs.at(oc * ratio + j));
      first_block = oc * num_inputs + oc * ratio;
    } else {
      if (och_high % num_inputs != 0) {
        throw std::logic_error("och_high is not a multiple of the number of inputs");
      }
      contributing.push_back(&inputs.at(oc / (och_high / num_inputs)));
      first_block = oc;
    }
    for (size_t j = 0; j < contributing.size(); ++j) {
      const WeightBlock b{MulAdd(first_block + static_cast<int64_t>(j), block, 0, what), block};
      RequireInsideRecord(n, p, b);
      for (const Output& piece : contributing[j]->outs) {
        const auto weights = emitter_.EmitLoadWeight(ToInt32(MulAdd(1, b.first, p.offset, what), what),
                                                     ToInt32(int64_t{kh} * kw * ch, what), batch_);
        maps.push_back(decompose(accs, piece, weights, j > 0, false));
      }
    }
    sliced.push_back(ConvSlice(accs, std::move(maps), deps_));
  }
}

void CompileVisitor::operator()(const ir::QuantizedConv2d& n) { CompileConv(n); }
void CompileVisitor::operator()(const ir::QuantizedTransConv2d& n) { CompileConv(n); }

}  // namespace ruvo::compile
