/*
 * Writes virtual instructions as text: a bracketed prefix, the instruction name and its fields,
 * mostly as name=value pairs. The overload for VirtualInstruction visits the variant and hands the
 * held record to that record's own operator, which builds on the shared helpers. Each helper
 * returns the stream it was given, so that calls chain in the order the text needs. None of them
 * ends the line; that is left to the caller.
 */
#include "virtual/instruction_printers.h"

#include <vector>

namespace ruvo::compile::instructions {
namespace {

// Works for any record with batch, b0 and id: batch 2, b0 0 and id 17 give "[2 0] 17: ".
template <class Record>
std::ostream& Prefix(std::ostream& os, const Record& r) {
  return os << "[" << r.batch << " " << r.b0 << "] " << r.id << ": ";
}

// Every item followed by the separator, the last one too.
template <class Kind>
std::ostream& List(std::ostream& os, const std::vector<Buffer<Kind>>& buffers,
                   const char* separator) {
  for (const auto& buf : buffers) os << buf << separator;
  return os;
}

// Closes both the list and the instruction's parenthesis, so the caller adds no ")" of its own.
// Two buffers a and b print as ", duplicates=[a, b, ])", an empty list as ", duplicates=[])".
template <class Record>
std::ostream& Duplicates(std::ostream& os, const Record& r) {
  os << ", duplicates=[";
  return List(os, r.duplicates, ", ") << "])";
}

// The fields both convolution kinds print, from dest to isub_off.
template <class Conv>
std::ostream& ConvFields(std::ostream& os, const Conv& r) {
  // The label acc appears twice: the first is r.acc, the one after xs is r.accumulate, so the two
  // are told apart by position.
  return os << "dest=" << r.dest << ", acc=" << r.acc << ", dbuf=" << r.data_buf
            << ", wbuf=" << r.weight_buf << ", toh=" << r.toh << ", tow=" << r.tow
            << ", tih=" << r.tih << ", tiw=" << r.tiw << ", tpad=" << r.tpad
            << ", lpad=" << r.lpad << ", kh=" << r.kh << ", kw=" << r.kw << ", ys=" << r.ys
            << ", xs=" << r.xs << ", acc=" << r.accumulate << ", dil_h=" << r.dil_h
            << ", dil_w=" << r.dil_w << ", inStride=" << r.inStride
            << ", isub_off=" << r.isub_off;
}

// Derives the place in a reduction chain from two flags: next alone gives 1 (first), prev alone 2
// (last), both 3 (middle). With neither, nothing is printed, not even the interconnect type.
std::ostream& ReductionPart(std::ostream& os, const Convolution& r) {
  static const char* const kPositions[] = {"", ", ReductPosFirst", ", ReductPosLast",
                                           ", ReductPosMiddle"};
  // The table index needs both fields to be 0 or 1; the order of kPositions follows this sum.
  const int position = 2 * r.reduct_prev + r.reduct_next;
  if (position == 0) return os;
  return os << ", " << r.interconnect_type << kPositions[position];
}

// Fields of the held layout and of the record itself are interleaved, which is why the whole
// record is passed in.
std::ostream& ImplPart(std::ostream& os, const ActRegular& r) {
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, ActRegular::ActRegularImpl>) {
          os << ", bias_off=" << i.bias_off << ", act_off=" << i.act_off
             << ", req0_off=" << i.req0_off << ", req1_off=" << i.req1_off
             << ", leaky_offset=" << i.leaky_offset << ", i0_buf=" << r.i0_buf
             << ", i0H=" << r.i0H << ", i0W=" << r.i0W << ", activationType=" << i.activationType
             << ", input0_zp=" << i.input0_zp << ", output0_zp=" << i.output0_zp
             << ", input1_zp=" << i.input1_zp << ", output1_zp=" << i.output1_zp;
        } else {
          // Taken for every alternative other than ActRegularImpl; one added to the variant has to
          // offer these members, or this branch fails to compile.
          os << ", bias_off=" << i.bias_off << ", act_off=" << i.act_off
             << ", req_off=" << i.req_off << ", leaky_offset=" << i.leaky_offset
             << ", i0_buf=" << r.i0_buf << ", i0H=" << r.i0H << ", i0W=" << r.i0W
             << ", activationType=" << i.activationType << ", input_zp=" << i.input_zp
             << ", output_zp=" << i.output_zp;
        }
      },
      r.impl);
  return os;
}

std::ostream& ImplPart(std::ostream& os, const ActResidual& r) {
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        // The third zero point and the third requantisation offset are named only under if
        // constexpr, so a layout without them still compiles.
        constexpr bool kPlain = std::is_same_v<T, ActResidual::ActResidualImpl>;
        os << ", i1h=" << i.i1h << ", i1w=" << i.i1w << ", i0zp=" << i.i0zp
           << ", i1zp=" << i.i1zp;
        if constexpr (kPlain) os << ", i2zp=" << i.i2zp;
        os << ", out_stride=" << r.out_stride << ", osub_off=" << r.osub_off
           << ", res_in_sub_off=" << i.res_in_sub_off << ", b0_off=" << i.b0_off
           << ", act0_off=" << i.act0_off << ", req0_off=" << i.req0_off
           << ", req1_off=" << i.req1_off;
        if constexpr (kPlain) os << ", req2_off=" << i.req2_off;
        os << ", leaky_offset=" << i.leaky_offset;
      },
      r.impl);
  return os;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, InterconnectType type) {
  switch (type) {
    case InterconnectType::None:
      return os << "None";
    case InterconnectType::SharedData:
      return os << "SharedData";
    case InterconnectType::SharedWeight:
      return os << "SharedWeight";
    case InterconnectType::WideInput:
      return os << "WideInput";
    case InterconnectType::WideKernel:
      return os << "WideKernel";
  }
  // Reached by a value outside the enumerators. With no default label above, compilers can warn
  // when a new enumerator has no case.
  return os << "?? IC type";
}

std::ostream& operator<<(std::ostream& os, const LoadWeight& r) {
  Prefix(os, r) << "LoadWeight(dest=" << r.dest << ", buff_addr=" << r.buff_addr
                << ", count=" << r.count;
  Duplicates(os, r);
  // Duplicates has closed the parenthesis already, so these fields follow it, and only for a
  // nonzero index.
  if (r.wkm_idx != 0) {
    os << ", wkm_idx=" << r.wkm_idx << ", wkm_height=" << r.wkm_height
       << ", wkm_width=" << r.wkm_width;
  }
  return os;
}

std::ostream& operator<<(std::ostream& os, const LoadTile& r) {
  Prefix(os, r) << "LoadTile(dest=" << r.dest << ", addr=" << r.addr << ", stride=" << r.stride
                << ", h=" << r.h << ", w=" << r.w << ", d=" << r.d
                << ", duplicate=" << r.duplicate;
  if (r.is_fill) os << ", is_fill=true";
  return Duplicates(os, r);
}

std::ostream& operator<<(std::ostream& os, const FillTile& r) {
  return Prefix(os, r) << "FillTile(dest=" << r.dest << ", spill=" << r.spill << ", h=" << r.h
                       << ", w=" << r.w << ", stride=" << r.stride << ", offset=" << r.offset
                       << ")";
}

std::ostream& operator<<(std::ostream& os, const StoreTile& r) {
  Prefix(os, r) << "StoreTile(bufferAddr=" << r.bufferAddr << ", databuf=" << r.databuf
                << ", stride=" << r.stride << ", h=" << r.h << ", w=" << r.w;
  if (r.is_spill) os << ", is_spill=true";
  return os << ")";
}

std::ostream& operator<<(std::ostream& os, const SpillTile& r) {
  return Prefix(os, r) << "SpillTile(dest_buf=" << r.dest_buf << ", databuf=" << r.databuf
                       << ", h=" << r.h << ", w=" << r.w << ")";
}

// The closing parenthesis comes before wait_for_idle, so the last four fields stand outside it.
// ReductionPart may add nothing between is_transposed and that parenthesis.
std::ostream& operator<<(std::ostream& os, const Convolution& r) {
  ConvFields(Prefix(os, r) << "Conv(", r)
      << ", is_small=" << r.is_small << ", is_transposed=" << r.is_transposed;
  return ReductionPart(os, r) << "), wait_for_idle=" << r.wait_for_idle
                              << ", lock_group=" << r.lock_group << ", w_ord=" << r.w_ord
                              << ", d_ord=" << r.d_ord;
}

std::ostream& operator<<(std::ostream& os, const DWConvolution& r) {
  return ConvFields(Prefix(os, r) << "DepthWiseConv(", r) << ")";
}

std::ostream& operator<<(std::ostream& os, const ActRegular& r) {
  Prefix(os, r) << "ActRegular(dest=" << r.dest << ", param_buf=" << r.param_buf;
  ImplPart(os, r) << ", out_stride=" << r.out_stride << ", osub_off=" << r.osub_off;
  return Duplicates(os, r);
}

std::ostream& operator<<(std::ostream& os, const ActResidual& r) {
  Prefix(os, r) << "ActResidual(dest=" << r.dest << ", i0_buf=" << r.i0_buf
                << ", i1_buf=" << r.i1_buf << ", param_buf=" << r.param_buf << ", i0h=" << r.i0h
                << ", i0w=" << r.i0w;
  ImplPart(os, r);
  return Duplicates(os, r);
}

std::ostream& operator<<(std::ostream& os, const Upsampling& r) {
  Prefix(os, r) << "Upsampling(dest=" << r.dest << ", param_buf=" << r.param_buf
                << ", in_buf=" << r.in_buf << ", oH=" << r.oH << ", oW=" << r.oW
                << ", dim_off_h=" << r.dim_off_h << ", dim_off_w=" << r.dim_off_w
                << ", dim_start_h=" << r.dim_start_h << ", dim_start_w=" << r.dim_start_w
                << ", in_stride=" << r.in_stride;
  return Duplicates(os, r);
}

// The value after acc is signed_input, printed without a label.
std::ostream& operator<<(std::ostream& os, const RunMaxPool& r) {
  Prefix(os, r) << "RunMaxPool(dest=" << r.dest << ", dbuf=" << r.dbuf << ", toh=" << r.toh
                << ", tow=" << r.tow << ", tih=" << r.tih << ", tiw=" << r.tiw
                << ", tpad=" << r.tpad << ", lpad=" << r.lpad << ", ph=" << r.ph
                << ", pw=" << r.pw << ", ys=" << r.ys << ", xs=" << r.xs << ", acc=" << r.acc
                << ", " << r.signed_input;
  return Duplicates(os, r);
}

std::ostream& operator<<(std::ostream& os, const MergeSubTiles& r) {
  Prefix(os, r) << "MergeSubTiles(dest=" << r.dest_buf << ", inputs=[";
  // Here the separator has no space, so inputs a and b print as "inputs=[a,b,]".
  return List(os, r.inputs, ",") << "], oH=" << r.oH << ", oW=" << r.oW << ")";
}

std::ostream& operator<<(std::ostream& os, const VirtualInstruction& instruction) {
  // Overload resolution picks the operator of the held type. A record type without one could
  // convert back to VirtualInstruction and call this function again without end, so each
  // alternative needs its own.
  std::visit([&os](const auto& record) { os << record; }, instruction);
  return os;
}

}  // namespace ruvo::compile::instructions
