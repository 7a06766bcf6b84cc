/*
 * Saves a program to a file through libnop and rebuilds it with the same ids and order. Dump
 * writes a 32-bit count and then each record as a kind index followed by its listed members;
 * Restore reads them back, inserts each under its stored id and finally moves the generator past
 * the largest ids met. The member lists and the order of StoredInstruction's alternatives together
 * are the file format, so changing either changes how existing files are read. Act records pass
 * through a wrapper, because their std::variant member is stored as a libnop variant.
 */
#include "virtual/code/virtual_code_file.h"

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nop/base/encoding.h>
#include <nop/base/variant.h>
#include <nop/base/vector.h>
#include <nop/structure.h>
#include <nop/types/variant.h>

#include "io/file_replace.h"
#include "ir/byte_buffer_io.h"
#include "virtual/code/buffer_accesses.h"
#include "virtual/code/stored_instr_id.h"

namespace ruvo::compile::buffer {
// The kind is not stored; the member's position gives it.
NOP_EXTERNAL_STRUCTURE(Buffer, id);
}  // namespace ruvo::compile::buffer

namespace ruvo::compile::instructions {

// Stored members in stored order; the rest read back as in a new record.
NOP_EXTERNAL_STRUCTURE(LoadWeight, dest, buff_addr, count, id, batch);
NOP_EXTERNAL_STRUCTURE(LoadTile, dest, addr, h, w, d, stride, duplicate, is_fill, id, batch);
NOP_EXTERNAL_STRUCTURE(FillTile, dest, spill, h, w, id, batch);
NOP_EXTERNAL_STRUCTURE(StoreTile, databuf, bufferAddr, h, w, stride, is_spill, id, batch);
NOP_EXTERNAL_STRUCTURE(SpillTile, dest_buf, databuf, h, w, id, batch);
NOP_EXTERNAL_STRUCTURE(Convolution, dest, acc, data_buf, weight_buf, toh, tow, tih, tiw, tpad,
                       lpad, kh, kw, ys, xs, accumulate, zero_point, id, batch, dil_h, dil_w,
                       inStride, isub_off, is_small);
NOP_EXTERNAL_STRUCTURE(DWConvolution, dest, acc, data_buf, weight_buf, toh, tow, tih, tiw, tpad,
                       lpad, kh, kw, ys, xs, accumulate, zero_point, id, batch, dil_h, dil_w,
                       inStride);
NOP_EXTERNAL_STRUCTURE(Upsampling, dest, param_buf, in_buf, oH, oW, in_h, in_stride, dim_start_h,
                       dim_start_w, dim_off_h, dim_off_w, scale_w_offset, id, batch);
NOP_EXTERNAL_STRUCTURE(RunMaxPool, dest, dbuf, toh, tow, tih, tiw, tpad, lpad, ph, pw, ys, xs,
                       acc, signed_input, id, batch);
NOP_EXTERNAL_STRUCTURE(MergeSubTiles, dest_buf, inputs, oH, oW, id, batch);
// The dummy records are templates, and naming the template alone lets one list serve both the
// weight and the data form.
NOP_EXTERNAL_STRUCTURE(DummyLoad, dest, id);
NOP_EXTERNAL_STRUCTURE(DummyStore, source, orig_source, id);
// Each act implementation has its own list because it is stored as an alternative of the wrapper's
// libnop variant, not as part of the act record's list.
NOP_EXTERNAL_STRUCTURE(ActRegular::ActRegularImpl, activationType, input0_zp, output0_zp,
                       input1_zp, output1_zp, bias_off, act_off, req0_off, req1_off,
                       leaky_offset);
NOP_EXTERNAL_STRUCTURE(ActRegular::ActRegularOlvet1Impl, activationType, input_zp, output_zp,
                       bias_off, act_off, req_off, leaky_offset);
NOP_EXTERNAL_STRUCTURE(ActResidual::ActResidualImpl, i1h, i1w, activationType, i0zp, output0_zp,
                       i1zp, output1_zp, i2zp, output2_zp, input1_offset, b0_off, act0_off,
                       req0_off, req1_off, req2_off, leaky_offset);
NOP_EXTERNAL_STRUCTURE(ActResidual::ActResidualOlvet1Impl, i1h, i1w, activationType, i0zp,
                       output0_zp, i1zp, output1_zp, input1_offset, b0_off, act0_off, req0_off,
                       req1_off, leaky_offset);

namespace {

// The stored form of an act record: the record, then its implementation as a
// libnop variant (plain form 0, olvet1 form 1).
template <class T, class Impl, class Olvet1Impl>
struct NopVariantWrapper : T {
  // Holds the implementation only for storage. After a read the inherited impl still has its
  // default value, and this member has what the file held.
  nop::Variant<Impl, Olvet1Impl> nop_impl;

  NopVariantWrapper() = default;
  explicit NopVariantWrapper(const T& record) : T(record) {
    // Copies whichever form the record holds; an impl left without a value throws
    // std::bad_variant_access.
    std::visit([this](const auto& impl) { nop_impl = impl; }, record.impl);
  }

  // An empty stored implementation leaves the plain one with every member 0.
  T ToRecord() const {
    // Slices the wrapper down to the plain record, whose impl is then replaced from nop_impl.
    T record = static_cast<const T&>(*this);
    nop_impl.Visit([&record](const auto& impl) {
      // The visitor is also instantiated for the empty state, which has no matching alternative in
      // impl, so the assignment must be compiled out there.
      if constexpr (!std::is_same_v<std::decay_t<decltype(impl)>, nop::EmptyVariant>) {
        record.impl = impl;
      }
    });
    return record;
  }
};

using StoredActRegular = NopVariantWrapper<ActRegular, ActRegular::ActRegularImpl,
                                           ActRegular::ActRegularOlvet1Impl>;
using StoredActResidual = NopVariantWrapper<ActResidual, ActResidual::ActResidualImpl,
                                            ActResidual::ActResidualOlvet1Impl>;

// A member list naming members of a record and of its wrapper alike.
template <auto... Members>
struct StoredMembers {
  using MemberList = nop::MemberList<nop::MemberPointer<decltype(Members), Members>...>;
};

// libnop names these only in unevaluated operands, which clang counts as unused.
[[maybe_unused]] StoredMembers<&ActRegular::dest, &ActRegular::param_buf, &ActRegular::i0_buf,
                               &ActRegular::i0H, &ActRegular::i0W, &ActRegular::id,
                               &ActRegular::batch, &StoredActRegular::nop_impl>
NOP__GetExternalMemberTraits(StoredActRegular*) {
  return {};
}
// Follows the ActRegular list with i1_buf added after i0_buf. The inherited impl is not named in
// either list; nop_impl is stored last in its place.
[[maybe_unused]] StoredMembers<&ActResidual::dest, &ActResidual::param_buf, &ActResidual::i0_buf,
                               &ActResidual::i1_buf, &ActResidual::i0h, &ActResidual::i0w,
                               &ActResidual::id, &ActResidual::batch, &StoredActResidual::nop_impl>
NOP__GetExternalMemberTraits(StoredActResidual*) {
  return {};
}

// The kinds in the order of the file.
using StoredInstruction =
    nop::Variant<LoadWeight, LoadTile, FillTile, StoreTile, SpillTile, Convolution, DWConvolution,
                 StoredActRegular, StoredActResidual, Upsampling, RunMaxPool, MergeSubTiles,
                 DummyLoad<Buffer<WEIGHT>>, DummyLoad<Buffer<DATA>>, DummyStore<Buffer<WEIGHT>>,
                 DummyStore<Buffer<DATA>>>;

// Finds a type's position in the variant at compile time: LoadTile gives 1 and StoredActRegular
// gives 7. A type that is not an alternative would index past kIs, which a constant expression
// does not allow, so the build fails instead of writing a wrong index.
template <class T, class... Ts>
constexpr int32_t StoredIndex(const nop::Variant<Ts...>*) {
  constexpr bool kIs[] = {std::is_same_v<T, Ts>...};
  int32_t index = 0;
  while (!kIs[index]) ++index;
  return index;
}
template <class T>
constexpr int32_t kStoredIndex = StoredIndex<T>(static_cast<const StoredInstruction*>(nullptr));

// Passes other records through by reference, so they are not copied. For act records the
// non-template overloads below win and return a wrapper, which lives until the enclosing
// WriteStored call ends.
template <class Record>
const Record& ToStored(const Record& record) {
  return record;
}
StoredActRegular ToStored(const ActRegular& record) { return StoredActRegular(record); }
StoredActResidual ToStored(const ActResidual& record) { return StoredActResidual(record); }

// Takes the kinds that are stored as they are. An act wrapper given as an rvalue prefers the
// overloads below, which put its implementation back into the record.
template <class Stored>
std::optional<VirtualInstruction> ToVirtual(Stored&& stored) {
  return std::forward<Stored>(stored);
}
std::optional<VirtualInstruction> ToVirtual(StoredActRegular&& stored) {
  return stored.ToRecord();
}
std::optional<VirtualInstruction> ToVirtual(StoredActResidual&& stored) {
  return stored.ToRecord();
}
// A record stored empty counts against the instruction count and adds nothing.
std::optional<VirtualInstruction> ToVirtual(nop::EmptyVariant&&) { return std::nullopt; }

// One record as a libnop variant of the stored kinds, written in place so
// the record is not copied.
template <class Stored>
void WriteStored(const Stored& stored, ir::ByteVectorWriter* writer) {
  // These three writes must match libnop's own encoding of a variant, since Restore reads the
  // result as a StoredInstruction: the variant prefix, the alternative index, then the value.
  writer->Write(static_cast<std::uint8_t>(nop::EncodingByte::Variant));
  nop::Encoding<std::int32_t>::Write(kStoredIndex<Stored>, writer);
  nop::Encoding<Stored>::Write(stored, writer);
}

std::runtime_error ReadError(const std::string& reason) {
  return std::runtime_error("Error: Deserialization: " + reason);
}

// The largest ids read: the instruction id and the buffer id of each kind.
// An id at the very top of the signed range is refused, since the generator
// continues one above it.
class IdLedger {
 public:
  // Sources count as well as destinations, so a buffer that is only read in this code still keeps
  // its id from being handed out again.
  template <class Instruction>
  void Record(const Instruction& record) {
    Raise(&instruction_, static_cast<int64_t>(record.id.value));
    for (const auto& buf : GetDestinations(record)) RaiseBuffer(buf);
    for (const auto& buf : GetSources(record)) RaiseBuffer(buf);
  }

  // With stored instruction ids 7, 12 and 9 the largest is 12, so the next one handed out is 13.
  IdGen Continuation() const {
    return IdGen::ContinuingAfter(instruction_, buffers_[0], buffers_[1], buffers_[2],
                                  buffers_[3]);
  }

 private:
  // Ids below the current largest change nothing. As the largest starts at 0, a file with no
  // records, or with only negative ids, continues from 1 like a new generator.
  static void Raise(int64_t* largest, int64_t id) {
    if (id == std::numeric_limits<int64_t>::max()) {
      throw ReadError("id at the top of the 64-bit range: " + std::to_string(id));
    }
    if (id > *largest) *largest = id;
  }
  void RaiseBuffer(const buffer::XBuf& buf) {
    // The alternative index of the buffer selects its counter, so that order must agree with the
    // data, weight, acc and spill arguments of ContinuingAfter.
    std::visit([&](const auto& b) { Raise(&buffers_[buf.index()], b.id); }, buf);
  }

  int64_t instruction_ = 0;
  std::array<int64_t, 4> buffers_{};  // in XBuf order
};

void WriteFile(const std::vector<std::uint8_t>& bytes, const std::string& path) {
  const io::ReplaceResult result = io::ReplaceFile(
      path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Every failure becomes an exception naming the path; only the rename case adds the system's
  // error text.
  switch (result.failure) {
    case io::ReplaceFailure::kNone:
      return;
    case io::ReplaceFailure::kOpen:
      throw std::runtime_error("Error opening file: cannot save dump file " + path);
    case io::ReplaceFailure::kWrite:
      throw std::runtime_error("Error writing file: cannot save dump file " + path);
    case io::ReplaceFailure::kRename:
      throw std::runtime_error("Error writing file: cannot save dump file " + path + ": " +
                               result.error.message());
  }
}

}  // namespace

void Dump(const CodeEmitter<VirtualInstruction>& code, const std::string& path) {
  // The whole content is built in memory first, so an exception while encoding a record leaves the
  // file at path untouched.
  ir::ByteVectorWriter writer;
  // The count comes first because Restore relies on it to know how many records to read.
  nop::Encoding<std::uint32_t>::Write(static_cast<std::uint32_t>(code.size()), &writer);
  for (const InstrId id : code) {
    std::visit([&writer](const auto& record) { WriteStored(ToStored(record), &writer); },
               code(id));
  }
  WriteFile(writer.Take(), path);
}

CodeEmitter<VirtualInstruction> Restore(const std::string& path) {
  const auto bytes = ir::ReadFileBytes(path);
  if (!bytes) throw ReadError("cannot read '" + path + "'");
  ir::ByteSpanReader reader(*bytes);
  std::uint32_t count = 0;
  if (auto status = nop::Encoding<std::uint32_t>::Read(&count, &reader); !status) {
    throw ReadError(status.GetErrorMessage());
  }
  // The counters of this generator are replaced after the loop. Insertion does not use them, as
  // the records carry their own ids.
  CodeEmitter<VirtualInstruction> code(std::make_shared<IdGen>());
  IdLedger ledger;
  for (std::uint32_t i = 0; i < count; ++i) {
    // A new variant for each record keeps members of the previous one from carrying over.
    StoredInstruction stored;
    if (auto status = nop::Encoding<StoredInstruction>::Read(&stored, &reader); !status) {
      throw ReadError(status.GetErrorMessage());
    }
    // The move matters for overload choice: the act and empty overloads of ToVirtual accept only
    // rvalues.
    const auto instruction =
        stored.Visit([](auto&& alternative) { return ToVirtual(std::move(alternative)); });
    if (!instruction) continue;
    // Runs before insertion, so an id at the top of the range is reported before the record is
    // added.
    std::visit([&ledger](const auto& record) { ledger.Record(record); }, *instruction);
    const InstrId id = GetId(*instruction);
    // insertAt would also refuse a repeated id, but with a std::logic_error; checking here reports
    // it as a read error, like other bad content.
    if (code.contains(id)) throw ReadError("instruction id " + to_string(id) + " repeated");
    code.insertAt(*instruction, code.end());
  }
  *code.id_gen() = ledger.Continuation();
  return code;
}

}  // namespace ruvo::compile::instructions
