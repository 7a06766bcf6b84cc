/*
 * Decides whether two instruction records ask for the same work, and hashes them to match. A Key
 * overload per record kind picks the fields that count, as a tuple of pointers; KeysEqual compares
 * two such tuples field by field, and Hasher mixes one into a 64-bit seed. Both use the same Key,
 * so equal records hash alike, as the hash sets need, and a field added to a Key enters both at
 * once. The implementation of an act record is a variant, so both go on into the Key of the form
 * it holds.
 */
#include "virtual/code/instruction_equality.h"

#include <cstdint>
#include <tuple>
#include <utility>

#include "ir/internal_check.h"

namespace ruvo::compile::instructions {
namespace {

using RegularImpl = decltype(ActRegular::impl);
using ResidualImpl = decltype(ActResidual::impl);

// The compared fields of each record, as pointers, in hash order.
auto Key(const ActRegular::ActRegularImpl& i) {
  // The pointers lead into the argument, so the tuple must not outlive it. In the larger records
  // this lets vectors and variants be compared and hashed without a copy.
  return std::make_tuple(&i.activationType, &i.input0_zp, &i.output0_zp, &i.input1_zp,
                         &i.output1_zp, &i.bias_off, &i.act_off, &i.req0_off, &i.req1_off,
                         &i.leaky_offset);
}
auto Key(const ActRegular::ActRegularOlvet1Impl& i) {
  return std::make_tuple(&i.activationType, &i.input_zp, &i.output_zp, &i.bias_off, &i.act_off,
                         &i.req_off, &i.leaky_offset);
}
auto Key(const ActResidual::ActResidualImpl& i) {
  return std::make_tuple(&i.i1h, &i.i1w, &i.activationType, &i.i0zp, &i.output0_zp, &i.i1zp,
                         &i.output1_zp, &i.i2zp, &i.output2_zp, &i.res_in_sub_off, &i.b0_off,
                         &i.act0_off, &i.req0_off, &i.req1_off, &i.req2_off, &i.leaky_offset);
}
auto Key(const ActResidual::ActResidualOlvet1Impl& i) {
  return std::make_tuple(&i.i1h, &i.i1w, &i.activationType, &i.i0zp, &i.output0_zp, &i.i1zp,
                         &i.output1_zp, &i.res_in_sub_off, &i.b0_off, &i.act0_off, &i.req0_off,
                         &i.req1_off, &i.leaky_offset);
}

auto Key(const LoadWeight& r) {
  // Two loads with the same buff_addr and count but copy_index 0 and 1 are unequal, so both can
  // stand in the code.
  return std::make_tuple(&r.buff_addr, &r.count, &r.copy_index, &r.duplicates);
}
auto Key(const LoadTile& r) {
  return std::make_tuple(&r.addr, &r.h, &r.w, &r.d, &r.stride, &r.duplicate, &r.duplicates);
}
auto Key(const StoreTile& r) {
  return std::make_tuple(&r.h, &r.w, &r.databuf, &r.stride, &r.bufferAddr);
}
auto Key(const Convolution& r) {
  // acc is an input, the sums added onto, so convolutions alike in all else stay apart when they
  // continue different accumulators. dest is the output and is left out.
  return std::make_tuple(&r.acc, &r.data_buf, &r.weight_buf, &r.toh, &r.tow, &r.tih, &r.tiw,
                         &r.tpad, &r.lpad, &r.kh, &r.kw, &r.ys, &r.xs, &r.accumulate, &r.dil_h,
                         &r.dil_w, &r.inStride, &r.isub_off, &r.is_small);
}
auto Key(const DWConvolution& r) {
  return std::make_tuple(&r.acc, &r.data_buf, &r.weight_buf, &r.toh, &r.tow, &r.tih, &r.tiw,
                         &r.tpad, &r.lpad, &r.kh, &r.kw, &r.ys, &r.xs, &r.accumulate, &r.dil_h,
                         &r.dil_w, &r.inStride, &r.isub_off);
}
auto Key(const ActRegular& r) {
  return std::make_tuple(&r.param_buf, &r.i0_buf, &r.i0H, &r.i0W, &r.out_stride, &r.osub_off,
                         &r.impl, &r.duplicates);
}
auto Key(const ActResidual& r) {
  return std::make_tuple(&r.param_buf, &r.i0_buf, &r.i1_buf, &r.i0h, &r.i0w, &r.out_stride,
                         &r.osub_off, &r.impl, &r.duplicates);
}
auto Key(const Upsampling& r) {
  return std::make_tuple(&r.param_buf, &r.in_buf, &r.oH, &r.oW, &r.in_stride, &r.dim_start_h,
                         &r.dim_start_w, &r.dim_off_h, &r.dim_off_w, &r.duplicates);
}
auto Key(const RunMaxPool& r) {
  // acc is here the integer value of pad positions, not a buffer. isub_off keeps apart two pools
  // that read different tiles out of one dbuf.
  return std::make_tuple(&r.dbuf, &r.toh, &r.tow, &r.tih, &r.tiw, &r.isub_off, &r.tpad, &r.lpad,
                         &r.ph, &r.pw, &r.ys, &r.xs, &r.acc, &r.signed_input, &r.duplicates);
}
// The order of inputs counts: a merge of A, B is not equal to a merge of B, A.
auto Key(const MergeSubTiles& r) { return std::make_tuple(&r.oH, &r.oW, &r.inputs); }

const char* NameOf(const ActRegular::ActRegularImpl&) { return "ActRegularImpl"; }
const char* NameOf(const ActRegular::ActRegularOlvet1Impl&) { return "ActRegularOlvet1Impl"; }
const char* NameOf(const ActResidual::ActResidualImpl&) { return "ActResidualImpl"; }
const char* NameOf(const ActResidual::ActResidualOlvet1Impl&) { return "ActResidualOlvet1Impl"; }

template <class T, class Variant>
bool HasVariant(const Variant& variant) {
  return std::holds_alternative<T>(variant);
}

// Declared early because ImplEqual calls it and it calls back through FieldEqual. Implementation
// keys hold only pointers to integers, so argument-dependent lookup would not find a later
// definition.
template <class... P>
bool KeysEqual(const std::tuple<P...>& a, const std::tuple<P...>& b);

template <class T>
bool FieldEqual(const T& a, const T& b) {
  return a == b;
}

template <class Impl>
bool ImplEqual(const Impl& a, const Impl& b) {
  return std::visit(
      [&b](const auto& lhs) {
        using T = std::decay_t<decltype(lhs)>;
        // A different form is reported here before std::get could throw. KeysEqual stops at the
        // first difference, so this check is reached only when the fields ahead of impl in the act
        // record's Key all agree.
        RUVO_CHECK(HasVariant<T>(b)) << "Variant does not hold " << NameOf(lhs) << " value.";
        return KeysEqual(Key(lhs), Key(std::get<T>(b)));
      },
      a);
}
// The implementation structs define no operator==, so the generic FieldEqual could not compare
// these variants; overload resolution prefers the two non-template forms.
bool FieldEqual(const RegularImpl& a, const RegularImpl& b) { return ImplEqual(a, b); }
bool FieldEqual(const ResidualImpl& a, const ResidualImpl& b) { return ImplEqual(a, b); }

template <class... P>
bool KeysEqual(const std::tuple<P...>& a, const std::tuple<P...>& b) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (FieldEqual(*std::get<I>(a), *std::get<I>(b)) && ...);
  }(std::index_sequence_for<P...>{});
}

// seed ^= h + 0x9e3779b9 + (seed << 6) + (seed >> 2), over 64 bits; a value
// hashes as itself widened to 64 bits, a buffer as its id.
class Hasher {
 public:
  // Negative values are sign-extended: -1 enters the mix as 64 one bits.
  void Add(int32_t value) { Mix(static_cast<uint64_t>(int64_t{value})); }
  void Add(bool value) { Mix(value ? 1 : 0); }
  template <class Kind>
  void Add(const Buffer<Kind>& buf) {
    Mix(static_cast<uint64_t>(buf.id));
  }
  template <class Kind>
  void Add(const std::vector<Buffer<Kind>>& buffers) {
    // No length is mixed in, so an empty list leaves the seed unchanged. At worst two unequal
    // records collide, and equality then tells them apart.
    for (const auto& buf : buffers) Add(buf);
  }
  // The form of the implementation is not hashed: forms never meet.
  template <class... Impls>
  void Add(const std::variant<Impls...>& impl) {
    std::visit([&](const auto& held) { AddKey(Key(held)); }, impl);
  }
  template <class... P>
  void AddKey(const std::tuple<P...>& key) {
    // The comma fold adds the fields strictly left to right and Mix depends on order, so
    // reordering a Key changes the hash values but not equality.
    std::apply([&](const auto*... field) { (Add(*field), ...); }, key);
  }
  std::size_t Value() const { return seed_; }

 private:
  // With seed 0 and h 5 both shifts give 0, and the seed becomes 5 + 0x9e3779b9 = 0x9e3779be.
  // Overflow wraps, as the type is unsigned.
  void Mix(uint64_t h) { seed_ ^= h + 0x9e3779b9 + (seed_ << 6) + (seed_ >> 2); }

  uint64_t seed_ = 0;
};

template <class Record>
std::size_t HashOf(const Record& r) {
  Hasher hasher;
  hasher.AddKey(Key(r));
  return hasher.Value();
}

}  // namespace

bool operator==(const LoadWeight& a, const LoadWeight& b) { return KeysEqual(Key(a), Key(b)); }
bool operator==(const LoadTile& a, const LoadTile& b) { return KeysEqual(Key(a), Key(b)); }
bool operator==(const StoreTile& a, const StoreTile& b) { return KeysEqual(Key(a), Key(b)); }
bool operator==(const Convolution& a, const Convolution& b) { return KeysEqual(Key(a), Key(b)); }
bool operator==(const DWConvolution& a, const DWConvolution& b) {
  return KeysEqual(Key(a), Key(b));
}
bool operator==(const ActRegular& a, const ActRegular& b) { return KeysEqual(Key(a), Key(b)); }
bool operator==(const ActResidual& a, const ActResidual& b) { return KeysEqual(Key(a), Key(b)); }
bool operator==(const Upsampling& a, const Upsampling& b) { return KeysEqual(Key(a), Key(b)); }
bool operator==(const RunMaxPool& a, const RunMaxPool& b) { return KeysEqual(Key(a), Key(b)); }
bool operator==(const MergeSubTiles& a, const MergeSubTiles& b) {
  return KeysEqual(Key(a), Key(b));
}

std::size_t LoadWeightHash::operator()(const LoadWeight& r) const { return HashOf(r); }
std::size_t LoadTileHash::operator()(const LoadTile& r) const { return HashOf(r); }
std::size_t StoreTileHash::operator()(const StoreTile& r) const { return HashOf(r); }
std::size_t ConvolutionHash::operator()(const Convolution& r) const { return HashOf(r); }
std::size_t DWConvolutionHash::operator()(const DWConvolution& r) const { return HashOf(r); }
std::size_t ActRegularHash::operator()(const ActRegular& r) const { return HashOf(r); }
std::size_t ActResidualHash::operator()(const ActResidual& r) const { return HashOf(r); }
std::size_t UpsamplingHash::operator()(const Upsampling& r) const { return HashOf(r); }
std::size_t RunMaxPoolHash::operator()(const RunMaxPool& r) const { return HashOf(r); }
std::size_t MergeSubTilesHash::operator()(const MergeSubTiles& r) const { return HashOf(r); }

}  // namespace ruvo::compile::instructions
