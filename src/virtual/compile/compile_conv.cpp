// The convolution rule of the compile visitor: ordinary, small-channel,
// depthwise, dilated depthwise and grouped layers.

#include <cstdint>
#include <map>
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
  // The whole block in the record. The count given to the load instruction is this divided by
  // Arch.channels.
  int64_t count;
};

// Tests the half-open range from first to first + count before the load is emitted, so a layer
// whose shape and record disagree is refused. A block that ends exactly at the record's size
// passes.
template <typename Conv>
void RequireInsideRecord(const Conv& n, const ConvParameters& p, const WeightBlock& b) {
  if (b.first < 0 || b.first + b.count > static_cast<int64_t>(p.data.size())) {
    throw std::logic_error("Weight load of layer " + n.output.id + " reads weights " +
                           std::to_string(b.first) + " to " + std::to_string(b.first + b.count) +
                           " of a record of " + std::to_string(p.data.size()));
  }
}

// Reached only for a group count below 1, since every count from 1 up selects one of the three
// rules.
template <typename Conv>
[[noreturn]] void RefuseUnknownKind(const Conv& n) {
  std::ostringstream os;
  os << "Unknown convolution type: " << n;
  throw std::logic_error(os.str());
}

// outs gets one entry per accumulator sub-tile, tile_maps one list per input piece decomposed. The
// act rules pair outs[i] with tile_maps[0][i], so both must keep the same sub-tile order.
StructuredOutput ConvSlice(const std::vector<Buffer<ACC>>& accs,
                           std::vector<std::vector<TileMap>> tile_maps, const Dependencies& deps) {
  StructuredOutput slice;
  for (const auto& acc : accs) slice.outs.push_back(Output{acc, deps});
  slice.tile_maps = std::move(tile_maps);
  slice.oh = deps.otile.Height();
  slice.ow = deps.otile.Width();
  return slice;
}

// What the convolution rules read of the visitor.
struct ConvEnv {
  const vyn::Arch& arch;
  const CCfg& ccfg;
  const Dependencies& deps;
  instructions::CachedCodeEmitter& emitter;
  int32_t batch;
  int32_t weight_copies;
  // Next copy index for each weight byte address. The driver owns the map and shares it among all
  // tiles of one output within a batch, so the rotation carries on from tile to tile.
  std::map<int32_t, int32_t>* weight_copy_index;
};

// One convolution layer on one output tile. Each rule (ordinary,
// depthwise, grouped) appends one output slice per output channel slice,
// loading the weights of every contributing input piece and decomposing
// the piece into the accumulator sub-tiles.
template <typename Conv>
class ConvTileRules {
 public:
  // Keeps references to the layer, its parameters and env, so the rules object must not outlive
  // any of them.
  ConvTileRules(const Conv& n, const ConvParameters& p, const ConvEnv& env)
      : n_(n), p_(p), env_(env), what_("Weight address of layer " + n.output.id) {
    const auto& wdims = n.weights.shape.shape;
    if (wdims.size() < 4) {
      throw std::out_of_range("Weights of layer " + n.output.id +
                              " need the dims (O, I, KH, KW), have " +
                              std::to_string(wdims.size()));
    }
    out_w_ = wdims[0];
    in_w_ = wdims[1];
    kh_ = wdims[2];
    kw_ = wdims[3];
    ch_ = env.arch.channels;
    acc_h_ = env.ccfg.max_acc_tile_height;
    acc_w_ = env.ccfg.max_acc_tile_width;
    const int64_t oh = env.deps.otile.Height(), ow = env.deps.otile.Width();
    // Rounds up in both directions so that a remainder gets a sub-tile of its own: a 10 by 7 tile
    // under limits of 4 by 4 gives 3 * 2 = 6. The divisions rely on limits of at least 1, which
    // Compile checks first.
    sub_tiles_ = static_cast<size_t>(((oh + acc_h_ - 1) / acc_h_) * ((ow + acc_w_ - 1) / acc_w_));
  }

  // Every input slice contributes to every output slice; small-channel
  // layers pack several kernel positions into one sub-kernel.
  void Ordinary(const std::vector<StructuredOutput>* inputs, bool small, int32_t in_ch,
                std::vector<StructuredOutput>& sliced) {
    if (in_w_ % ch_ != 0) {
      throw std::logic_error("Expected input channels to be a multiple of Arch.channels");
    }
    const int32_t och_high = n_.outputChannels / ch_;
    RequireInputs(inputs);
    // Kernel positions per block: the number of packed sub-kernels for a small-channel layer, else
    // the kernel area, 9 for a 3 by 3 kernel.
    const int64_t kp =
        small ? SmallChannelsParameters(kh_, kw_, 0, in_w_, n_.outputChannels, env_.arch)
                    .num_sub_kernels
              : int64_t{kh_} * kw_;
    const int64_t num_in = static_cast<int64_t>(inputs->size());
    const int64_t block = kp * ch_ * ch_;
    for (int32_t oc = 0; oc < och_high; ++oc) {
      // One set of accumulators per output slice, passed by reference to the decomposition of
      // every input piece, so that all input slices work on the same set.
      std::vector<Buffer<ACC>> accs(sub_tiles_);
      std::vector<std::vector<TileMap>> maps;
      for (int64_t i = 0; i < num_in; ++i) {
        for (const Output& piece : (*inputs)[i].outs) {
          // Blocks are ordered by output slice, then by input slice. With 2 input slices, kp 9 and
          // 8 lanes, a block is 576 weights, and oc 1 with i 1 takes block 1 * 2 + 1 = 3, starting
          // at weight 1728.
          const WeightBlock b{MulAdd(oc * num_in + i, block, 0, what_), kp * ch_ * ch_};
          RequireInsideRecord(n_, p_, b);
          // The cache may answer with the buffer of an earlier load, so the returned buffer must
          // be used, not the dest of the record just built.
          const auto weights = env_.emitter.EmitCached(OrdinaryWeightLoad(b, kp, in_ch));
          // Pieces of input slice 0 start the accumulators and those of later slices add to them,
          // so slice 0 has to come first.
          maps.push_back(Decompose(accs, piece, weights, i > 0, small));
        }
      }
      sliced.push_back(ConvSlice(accs, std::move(maps), env_.deps));
    }
  }

  // Input slice oc feeds output slice oc alone; dilated kernels are packed.
  void Depthwise(const std::vector<StructuredOutput>* inputs,
                 std::vector<StructuredOutput>& sliced) {
    const int32_t och_high = n_.groups / ch_;
    RequireInputs(inputs);
    // Only a kernel dilated in both directions is packed; with dilation in one direction alone the
    // plain width stands.
    const int64_t packed_kw =
        n_.dilations.h > 1 && n_.dilations.w > 1
            ? DepthwiseConvDilationParameters(kh_, kw_, n_.dilations.w, 3).packed_width
            : kw_;
    const int64_t kp = kh_ * packed_kw;
    // The loop indexes inputs by oc without a bounds check, so the counts must agree here.
    if (static_cast<int64_t>(inputs->size()) != och_high) {
      throw std::logic_error("Expected previous outputs size to be equal to output channels high");
    }
    for (int32_t oc = 0; oc < och_high; ++oc) {
      std::vector<Buffer<ACC>> accs(sub_tiles_);
      std::vector<std::vector<TileMap>> maps;
      // Each lane has a kernel of its own, so a block holds kp * ch weights and not kp * ch * ch:
      // with a 3 by 3 kernel and 8 lanes, slice 2 starts at 2 * 9 * 8 = 144.
      const WeightBlock b{oc * kp * ch_, kp * ch_};
      RequireInsideRecord(n_, p_, b);
      for (const Output& piece : (*inputs)[oc].outs) {
        const auto weights =
            env_.emitter.EmitLoadWeight(Address(b.first), ToInt32(kp, what_), env_.batch);
        // A single input slice feeds this output slice, so nothing is ever added to earlier
        // results.
        maps.push_back(Decompose(accs, piece, weights, false, false));
      }
      sliced.push_back(ConvSlice(accs, std::move(maps), env_.deps));
    }
  }

  // Each output slice reads the input slices of its group: several when
  // there are more input slices than output slices, else a shared one.
  void Grouped(const std::vector<StructuredOutput>* inputs, std::vector<StructuredOutput>& sliced) {
    RequireInputs(inputs);
    const int64_t num_inputs = static_cast<int64_t>(inputs->size());
    // GroupInputs takes a remainder by the number of input slices when they are shared, so zero
    // must be refused first.
    if (num_inputs == 0) {
      throw std::logic_error("Grouped layer " + n_.output.id + " has no input slices");
    }
    const int64_t och_high = out_w_ / ch_;
    const int64_t block = int64_t{kh_} * kw_ * ch_ * ch_;
    // The record holds och_high rows of in_w / ch blocks: the address rule
    // below names those blocks only for these input widths.
    const bool split_inputs = och_high < num_inputs;
    // With 8 lanes, 4 input slices and 2 output slices need weights for 32 input channels, while 2
    // input slices and 4 output slices need 8.
    const int64_t expected_in = split_inputs ? num_inputs * ch_ : ch_;
    if (in_w_ != expected_in) {
      throw std::logic_error("Grouped layer " + n_.output.id + " has weights for " +
                             std::to_string(in_w_) + " input channels, expected " +
                             std::to_string(expected_in));
    }
    for (int64_t oc = 0; oc < och_high; ++oc) {
      std::vector<Buffer<ACC>> accs(sub_tiles_);
      std::vector<std::vector<TileMap>> maps;
      int64_t first_block = 0;
      const std::vector<const StructuredOutput*> contributing =
          GroupInputs(*inputs, oc, och_high, split_inputs, first_block);
      for (size_t j = 0; j < contributing.size(); ++j) {
        // The blocks of one group lie next to each other in the record, so contributing slice j
        // uses the j-th block after first_block.
        const WeightBlock b{MulAdd(first_block + static_cast<int64_t>(j), block, 0, what_), block};
        RequireInsideRecord(n_, p_, b);
        for (const Output& piece : contributing[j]->outs) {
          const auto weights =
              env_.emitter.EmitLoadWeight(ToInt32(MulAdd(1, b.first, p_.offset, what_), what_),
                                          ToInt32(int64_t{kh_} * kw_ * ch_, what_), env_.batch);
          maps.push_back(Decompose(accs, piece, weights, j > 0, false));
        }
      }
      sliced.push_back(ConvSlice(accs, std::move(maps), env_.deps));
    }
  }

 private:
  // A null pointer stands for an input tensor without an entry in outputs, meaning nothing has
  // produced it yet on this visitor.
  static void RequireInputs(const std::vector<StructuredOutput>* inputs) {
    if (inputs == nullptr) throw std::logic_error("Expected to find previous outputs");
  }

  // The input slices of output slice oc and the record block of the first.
  static std::vector<const StructuredOutput*> GroupInputs(
      const std::vector<StructuredOutput>& inputs, int64_t oc, int64_t och_high, bool split_inputs,
      int64_t& first_block) {
    // The returned pointers borrow from inputs, which must stay unchanged while they are in use.
    const int64_t num_inputs = static_cast<int64_t>(inputs.size());
    std::vector<const StructuredOutput*> contributing;
    if (split_inputs) {
      if (num_inputs % och_high != 0) {
        throw std::logic_error("Number of inputs panes are not a multiple of och_high");
      }
      const int64_t ratio = num_inputs / och_high;
      for (int64_t j = 0; j < ratio; ++j) contributing.push_back(&inputs.at(oc * ratio + j));
      // Each output slice has a row of num_inputs blocks, and its group starts ratio blocks
      // further along in each row. With 4 input and 2 output slices the ratio is 2, so oc 1 reads
      // inputs 2 and 3 with blocks 1 * 4 + 1 * 2 = 6 and 7.
      first_block = oc * num_inputs + oc * ratio;
      return contributing;
    }
    if (och_high % num_inputs != 0) {
      throw std::logic_error("och_high is not a multiple of the number of inputs");
    }
    // Consecutive output slices share an input: with 2 input and 4 output slices, oc 0 and 1 read
    // input 0, oc 2 and 3 read input 1. Each row is then a single block, so the block number is oc
    // itself.
    contributing.push_back(&inputs.at(oc / (och_high / num_inputs)));
    first_block = oc;
    return contributing;
  }

  // Inputs narrower than a slice may spread one block over several weight
  // buffers; the driver's single copy keeps the copy index at 0.
  instructions::LoadWeight OrdinaryWeightLoad(const WeightBlock& b, int64_t kp, int32_t in_ch) {
    instructions::IdGen& ids = *env_.emitter.code().id_gen();
    instructions::LoadWeight load;
    load.dest = ids.NewBuffer<instructions::WEIGHT>();
    load.buff_addr = Address(b.first);
    load.count = ToInt32(kp * ch_, what_);
    if (ch_ > in_ch) {
      // The copy count is the divisor of the rotation below, so zero must not get through.
      RUVO_CHECK_GE(env_.weight_copies, 1) << "weight copies";
      // An address not seen before starts at copy 0. With 3 copies, successive loads of one
      // address get 0, 1, 2 and 0 again.
      const int32_t copy = (*env_.weight_copy_index)[load.buff_addr];
      (*env_.weight_copy_index)[load.buff_addr] = (copy + 1) % env_.weight_copies;
      load.copy_index = copy;
    }
    load.id = ids.NewInstrId();
    load.batch = env_.batch;
    return load;
  }

  // The byte address of weight `first` of the record.
  int32_t Address(int64_t first) const {
    // The layer's offset counts weights too, so it is added before the scaling to bytes: with a
    // w_width of 8, weight 1728 at offset 100 has address 1828.
    return ByteAddress(MulAdd(1, first, p_.offset, what_), env_.arch.w_width, what_);
  }

  // Fills or extends accs in place and returns where each sub-tile lies. The piece brings the tile
  // its buffer covers, env_.deps the output tile wanted. std::get throws std::bad_variant_access
  // for a piece that still holds accumulators, as when no act layer follows the producing
  // convolution.
  std::vector<TileMap> Decompose(std::vector<Buffer<ACC>>& accs, const Output& piece,
                                 Buffer<instructions::WEIGHT> weights, bool accumulate,
                                 bool small) {
    return DecomposeConvolution(env_.emitter, n_, acc_h_, acc_w_, accs,
                                std::get<Buffer<DATA>>(piece.buffer), piece.dep.otile, weights,
                                env_.deps, p_.input_zero_point, accumulate, small, env_.batch);
  }

  const Conv& n_;
  const ConvParameters& p_;
  const ConvEnv& env_;
  // Opens the message of every address refusal in this class, so the error names the layer.
  const std::string what_;
  int32_t out_w_ = 0, in_w_ = 0, kh_ = 0, kw_ = 0, ch_ = 0;
  int acc_h_ = 0, acc_w_ = 0;
  size_t sub_tiles_ = 0;
};

}  // namespace

// Picks the rule by group count. A count of 1 is tested first, so such a layer takes the ordinary
// rule even if IsDepthwise would accept it.
template <typename Conv>
void CompileVisitor::CompileConv(const Conv& n) {
  const ConvEnv env{arch_, ccfg_, deps_, emitter_, batch_, weight_copies_, weight_copy_index_};
  ConvTileRules<Conv> rules(n, params_.conv_params.at(n.output.id), env);
  // The input tensor's own channel count, which may be below the lane count; only then does a
  // weight load rotate its copy index.
  const int32_t in_ch = shapes_[n.input.id].shape.at(1);
  auto& sliced = outputs[n.output.id];
  if (n.groups < 1) RefuseUnknownKind(n);
  // Looked up after the output's entry is created, so that insertion cannot invalidate the
  // iterator. Nothing is inserted afterwards, which keeps both sliced and inputs valid while the
  // rule runs.
  const auto found = outputs.find(n.input.id);
  const std::vector<StructuredOutput>* inputs = found == outputs.end() ? nullptr : &found->second;
  if (n.groups == 1) {
    rules.Ordinary(inputs, small_channel_nodes_.count(n.input.id) != 0, in_ch, sliced);
  } else if (IsDepthwise(n)) {
    rules.Depthwise(inputs, sliced);
  } else {
    rules.Grouped(inputs, sliced);
  }
}

// Both kinds of node share one template, so a change to the rules affects ordinary and transposed
// convolutions alike.
void CompileVisitor::operator()(const ir::QuantizedConv2d& n) { CompileConv(n); }
void CompileVisitor::operator()(const ir::QuantizedTransConv2d& n) { CompileConv(n); }

}  // namespace ruvo::compile
