/*
 * Writes instruction records as text without a line break: batch, b0 and id first, then the kind
 * and its fields, mostly as name=value pairs. The operator<< of a record starts with Prefix and
 * uses shared helpers for buffer lists, convolution fields and the parts that depend on the
 * implementation form. The helpers return the stream, so calls nest and chain in print order. A
 * union prints exactly as the record it holds. Booleans come out as 0 or 1 unless the stream has
 * boolalpha set.
 */
#include "virtual/code/instruction_printers.h"

#include <vector>

namespace ruvo::compile::instructions {
namespace {

template <class Record>
std::ostream& Prefix(std::ostream& os, const Record& r) {
  // Ids print as subgraph.number, so batch 2 with b0 1.5 and id 1.9 gives "[2 1.5] 1.9: ". A b0
  // not filled yet shows as 0.0.
  return os << "[" << r.batch << " " << r.b0 << "] " << r.id << ": ";
}

// Every item followed by the separator, the last one too.
template <class Kind>
std::ostream& List(std::ostream& os, const std::vector<Buffer<Kind>>& buffers,
                   const char* separator) {
  for (const auto& buf : buffers) os << buf << separator;
  return os;
}

template <class Record>
std::ostream& Duplicates(std::ostream& os, const Record& r) {
  // Closes the parenthesis that the caller opened after the kind's name, so fields meant to stand
  // inside it must be printed before this call. An empty list gives ", duplicates=[])".
  os << ", duplicates=[";
  return List(os, r.duplicates, ", ") << "])";
}

// The fields both convolution kinds print, from dest to isub_off.
template <class Conv>
std::ostream& ConvFields(std::ostream& os, const Conv& r) {
  // The name acc appears twice in this text: first for the accumulator buffer, later, after xs,
  // for the accumulate flag. A reader of the output has to tell them apart by position.
  return os << "dest=" << r.dest << ", acc=" << r.acc << ", dbuf=" << r.data_buf
            << ", wbuf=" << r.weight_buf << ", toh=" << r.toh << ", tow=" << r.tow
            << ", tih=" << r.tih << ", tiw=" << r.tiw << ", tpad=" << r.tpad
            << ", lpad=" << r.lpad << ", kh=" << r.kh << ", kw=" << r.kw << ", ys=" << r.ys
            << ", xs=" << r.xs << ", acc=" << r.accumulate << ", dil_h=" << r.dil_h
            << ", dil_w=" << r.dil_w << ", inStride=" << r.inStride
            << ", isub_off=" << r.isub_off;
}

std::ostream& ReductionPart(std::ostream& os, const Convolution& r) {
  static const char* const kPositions[] = {"", ", ReductPosFirst", ", ReductPosLast",
                                           ", ReductPosMiddle"};
  // The two flags form an index into kPositions: only reduct_next gives 1, the first of the chain;
  // only reduct_prev gives 2, the last; both give 3, a middle one. With neither, the convolution
  // is in no chain and even its interconnect type is not printed.
  const int position = 2 * r.reduct_prev + r.reduct_next;
  if (position == 0) return os;
  return os << ", " << r.interconnect_type << kPositions[position];
}

std::ostream& ImplPart(std::ostream& os, const ActRegular& r) {
  // i0_buf, i0H and i0W belong to the record, not to impl, yet they print in the middle of the
  // form's fields, so this helper needs the whole record.
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        // The branch must be chosen at compile time: the Olvet1 form has a single req_off,
        // input_zp and output_zp where the other has numbered pairs, so neither branch would
        // compile for the other type.
        if constexpr (std::is_same_v<T, ActRegular::ActRegularImpl>) {
          os << ", bias_off=" << i.bias_off << ", act_off=" << i.act_off
             << ", req0_off=" << i.req0_off << ", req1_off=" << i.req1_off
             << ", leaky_offset=" << i.leaky_offset << ", i0_buf=" << r.i0_buf
             << ", i0H=" << r.i0H << ", i0W=" << r.i0W << ", activationType=" << i.activationType
             << ", input0_zp=" << i.input0_zp << ", output0_zp=" << i.output0_zp
             << ", input1_zp=" << i.input1_zp << ", output1_zp=" << i.output1_zp;
        } else {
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
        constexpr bool kPlain = std::is_same_v<T, ActResidual::ActResidualImpl>;
        os << ", i1h=" << i.i1h << ", i1w=" << i.i1w << ", i0zp=" << i.i0zp
           << ", i1zp=" << i.i1zp;
        // i2zp here and req2_off below are members of ActResidualImpl only, so a plain if would
        // not compile for the Olvet1 form.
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

std::ostream& ImplPart(std::ostream& os, const ActivationSetup& r) {
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        // Only the Olvet1 form has enable. Each piece starts with a comma because the caller has
        // already printed buf.
        if constexpr (std::is_same_v<T, ActivationSetupOlvet1Impl>) os << ", enable=" << i.enable;
        os << ", type=" << i.type << ", off=" << i.off;
      },
      r.impl);
  return os;
}

std::ostream& ImplPart(std::ostream& os, const RequantizeSetup& r) {
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        os << ", branch=" << i.branch;
        if constexpr (std::is_same_v<T, RequantizeSetupOlvet1Impl>) os << ", enable=" << i.enable;
        os << ", inZp=" << i.inZp << ", outZp=" << i.outZp << ", off=" << i.off;
      },
      r.impl);
  return os;
}

template <class... Records>
std::ostream& PrintHeld(std::ostream& os, const std::variant<Records...>& instruction) {
  // std::visit throws std::bad_variant_access for a union left without a value, before anything is
  // written.
  std::visit([&os](const auto& record) { os << record; }, instruction);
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
  // Reached only by a number outside the enumerators, such as one cast from an integer. The switch
  // has no default, so compilers can warn when a new enumerator lacks a case.
  return os << "?? IC type";
}

std::ostream& operator<<(std::ostream& os, const LoadWeight& r) {
  Prefix(os, r) << "LoadWeight(dest=" << r.dest << ", buff_addr=" << r.buff_addr
                << ", count=" << r.count;
  Duplicates(os, r);
  // Duplicates has already closed the parenthesis, so these fields follow it: wkm_idx 2 gives "]),
  // wkm_idx=2" and so on. With wkm_idx 0 the height and width are left out too, whatever they
  // hold.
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
  // Printed only when set, so the text of an ordinary load has no is_fill at all, while duplicate
  // above always shows its value.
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

std::ostream& operator<<(std::ostream& os, const Convolution& r) {
  // The prefix and the name are written while the argument is evaluated, before the body of
  // ConvFields runs, so they come first in the text.
  ConvFields(Prefix(os, r) << "Conv(", r)
      << ", is_small=" << r.is_small << ", is_transposed=" << r.is_transposed;
  // The chain position is the last thing inside the parenthesis; the fields after it stand
  // outside. lock_group, w_ord and d_ord show -1 while they keep their defaults.
  return ReductionPart(os, r) << "), wait_for_idle=" << r.wait_for_idle
                              << ", lock_group=" << r.lock_group << ", w_ord=" << r.w_ord
                              << ", d_ord=" << r.d_ord;
}

std::ostream& operator<<(std::ostream& os, const DWConvolution& r) {
  // No chain position is printed here, although this record also has reduct_prev and reduct_next;
  // ReductionPart takes only a Convolution.
  return ConvFields(Prefix(os, r) << "DepthWiseConv(", r) << ")";
}

std::ostream& operator<<(std::ostream& os, const ActRegular& r) {
  Prefix(os, r) << "ActRegular(dest=" << r.dest << ", param_buf=" << r.param_buf;
  // For this kind the output stride and offset follow the form's fields, and ImplPart has already
  // written i0_buf with its sizes.
  ImplPart(os, r) << ", out_stride=" << r.out_stride << ", osub_off=" << r.osub_off;
  return Duplicates(os, r);
}

std::ostream& operator<<(std::ostream& os, const ActResidual& r) {
  Prefix(os, r) << "ActResidual(dest=" << r.dest << ", i0_buf=" << r.i0_buf
                << ", i1_buf=" << r.i1_buf << ", param_buf=" << r.param_buf << ", i0h=" << r.i0h
                << ", i0w=" << r.i0w;
  // Unlike the ActRegular helper, this one writes out_stride and osub_off itself, between the zero
  // points and the section offsets.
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

std::ostream& operator<<(std::ostream& os, const RunMaxPool& r) {
  // The value of signed_input is printed bare, without a name, right after acc, which is the pad
  // value here and not a buffer.
  Prefix(os, r) << "RunMaxPool(dest=" << r.dest << ", dbuf=" << r.dbuf << ", toh=" << r.toh
                << ", tow=" << r.tow << ", tih=" << r.tih << ", tiw=" << r.tiw
                << ", tpad=" << r.tpad << ", lpad=" << r.lpad << ", ph=" << r.ph
                << ", pw=" << r.pw << ", ys=" << r.ys << ", xs=" << r.xs << ", acc=" << r.acc
                << ", " << r.signed_input;
  return Duplicates(os, r);
}

std::ostream& operator<<(std::ostream& os, const MergeSubTiles& r) {
  Prefix(os, r) << "MergeSubTiles(dest=" << r.dest_buf << ", inputs=[";
  // The separator has no space and also follows the last input, so two inputs end in ",]". They
  // keep the order they have in the record.
  return List(os, r.inputs, ",") << "], oH=" << r.oH << ", oW=" << r.oW << ")";
}

std::ostream& operator<<(std::ostream& os, const BiasAddSetup& r) {
  return Prefix(os, r) << "BiasAddSetup(buf=" << r.buf << ", enable=" << r.enable
                       << ", off=" << r.off << ")";
}

std::ostream& operator<<(std::ostream& os, const ActivationSetup& r) {
  // buf is common to both forms and printed here; ImplPart adds the fields that differ, and the
  // parenthesis is closed after it returns.
  return ImplPart(Prefix(os, r) << "ActivationSetup(buf=" << r.buf, r) << ")";
}

std::ostream& operator<<(std::ostream& os, const RequantizeSetup& r) {
  return ImplPart(Prefix(os, r) << "RequantizeSetup(buf=" << r.buf, r) << ")";
}

std::ostream& operator<<(std::ostream& os, const ScaleSetup& r) {
  return Prefix(os, r) << "ScaleSetup(buf=" << r.buf << ", dim_off=" << r.dim_off
                       << ", dim_sel=" << r.dim_sel << ", dim_size=" << r.dim_size
                       << ", dim_start=" << r.dim_start << ", offset=" << r.offset << ")";
}

std::ostream& operator<<(std::ostream& os, const RunPipeline& r) {
  // The pattern is printed twice, as p# and as pattern, from the same field. The list of copies is
  // named dup in this record, so the Duplicates helper does not fit and the list and its closing
  // brackets are written here.
  Prefix(os, r) << "RunPipeline(dest=" << r.dest << ", input0=" << r.input0
                << ", input1=" << r.input1 << ", p#=" << r.pattern << ", i0H=" << r.i0H
                << ", i0W=" << r.i0W << ", i1H=" << r.i1H << ", i1W=" << r.i1W
                << ", out_stride=" << r.out_stride << ", osub_off=" << r.osub_off
                << ", res_in_sub_off=" << r.res_in_sub_off << ", pattern=" << r.pattern
                << ", dup=[";
  return List(os, r.dup, ", ") << "])";
}

std::ostream& operator<<(std::ostream& os, const RunScale& r) {
  Prefix(os, r) << "RunScale(dest=" << r.dest << ", input=" << r.input
                << ", in_stride=" << r.in_stride << ", oH=" << r.oH << ", oW=" << r.oW;
  return Duplicates(os, r);
}

std::ostream& operator<<(std::ostream& os, const VirtualInstruction& instruction) {
  // No prefix is added at this level, since the held record's own operator<< writes it; adding one
  // would print it twice.
  return PrintHeld(os, instruction);
}

std::ostream& operator<<(std::ostream& os, const LoweredInstruction& instruction) {
  return PrintHeld(os, instruction);
}

std::ostream& operator<<(std::ostream& os, const PartlyLoweredInstruction& instruction) {
  return PrintHeld(os, instruction);
}

}  // namespace ruvo::compile::instructions
