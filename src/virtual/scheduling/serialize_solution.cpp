/*
 * Converts a Solution to bytes and back as one unlabelled stream in three stretches: a libnop
 * structure, a hash table in sparsehash's own format, and six more libnop values. Saving and
 * loading must go through these stretches in the same order and with the same types, because the
 * position in the stream is all that tells one value from the next. The solution's own types are
 * first mapped to plain stored forms with fixed-width integers, and mapped back after reading. The
 * table shares the libnop reader or writer through small adapters, so the stream simply continues
 * behind it. A failure is reported as a std::runtime_error that ends with the path.
 */
#include "virtual/scheduling/serialize_solution.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nop/base/encoding.h>
#include <nop/base/map.h>
#include <nop/base/pair.h>
#include <nop/base/tuple.h>
#include <nop/base/variant.h>
#include <nop/base/vector.h>
#include <nop/structure.h>
#include <nop/types/variant.h>

#include "io/file_replace.h"
#include "ir/byte_buffer_io.h"
#include "virtual/code/stored_instr_id.h"

namespace ruvo::compile::buffer {
// The kind is not stored; the variant index gives it.
NOP_EXTERNAL_STRUCTURE(Buffer, id);
}  // namespace ruvo::compile::buffer

namespace ruvo::compile::schedule {
namespace {

// An unsigned number inside an array: libnop would store a vector of plain
// integers as one binary blob.
struct Number {
  uint64_t value = 0;
};

}  // namespace
}  // namespace ruvo::compile::schedule

// Forwards each step to the uint64_t encoding, so an element has the same bytes as a bare integer:
// 5 takes one byte, while 300 takes a prefix and two more. EncodingIO builds Read and Write from
// these functions. Since Number is not an integral type, libnop takes its element-by-element path
// for vectors of it.
template <>
struct nop::Encoding<ruvo::compile::schedule::Number> : EncodingIO<ruvo::compile::schedule::Number> {
  using Type = ruvo::compile::schedule::Number;

  static constexpr EncodingByte Prefix(const Type& n) { return Encoding<std::uint64_t>::Prefix(n.value); }
  static constexpr std::size_t Size(const Type& n) { return Encoding<std::uint64_t>::Size(n.value); }
  static constexpr bool Match(EncodingByte prefix) { return Encoding<std::uint64_t>::Match(prefix); }
  template <typename Writer>
  static Status<void> WritePayload(EncodingByte prefix, const Type& n, Writer* writer) {
    return Encoding<std::uint64_t>::WritePayload(prefix, n.value, writer);
  }
  template <typename Reader>
  static Status<void> ReadPayload(EncodingByte prefix, Type* n, Reader* reader) {
    return Encoding<std::uint64_t>::ReadPayload(prefix, &n->value, reader);
  }
};

namespace ruvo::compile::schedule {
namespace {

using instructions::InstrId;
using Reader = ir::ByteSpanReader;
using Writer = ir::ByteVectorWriter;

using NopBuf = nop::Variant<buffer::Buffer<buffer::DATA>, buffer::Buffer<buffer::WEIGHT>,
                            buffer::Buffer<buffer::ACC>, buffer::Buffer<buffer::SPILL>>;
using NopAnyId = nop::Variant<InstrId, uint64_t>;

// libnop writes the members by position and without names, in the order of the NOP_STRUCTURE list.
// Reordering or removing one here, or in the structures below, changes the file layout.
struct StoredUnit {
  int32_t type = 0;
  int32_t id = 0;
  NOP_STRUCTURE(StoredUnit, type, id);
};

struct StoredGroup {
  // Stored beside the map key that PartA uses for the same group; loading restores the key and
  // this member separately.
  uint64_t id = 0;
  int32_t type = 0;
  std::vector<InstrId> convs;
  NOP_STRUCTURE(StoredGroup, id, type, convs);
};

struct StoredInstance {
  // The index of the alternative is part of the stored value, so the order of the types in NopBuf
  // belongs to the file format.
  NopBuf id;
  uint64_t dup = 0;
  NOP_STRUCTURE(StoredInstance, id, dup);
};

struct StoredSpan {
  int64_t start = 0;
  int64_t end = 0;
  bool temporary = false;
  NOP_STRUCTURE(StoredSpan, start, end, temporary);
};

// Part (a), in stored order.
struct PartA {
  // The std::map members are written in ascending key order, whatever order the solution's own
  // containers iterate in.
  std::map<uint64_t, StoredUnit> super_conv_unit_of;
  std::map<uint64_t, std::vector<InstrId>> super_conv_order;
  std::vector<InstrId> load_store_order;
  std::map<uint64_t, int32_t> spread_super_convs;
  std::map<InstrId, uint64_t> interconnect_group_of;
  std::map<uint64_t, StoredGroup> interconnect_groups;
  NOP_STRUCTURE(PartA, super_conv_unit_of, super_conv_order, load_store_order, spread_super_convs,
                interconnect_group_of, interconnect_groups);
};

using StoredBanks = std::vector<std::pair<StoredInstance, std::tuple<int32_t, int32_t>>>;
using StoredComputeOrder = std::vector<NopAnyId>;
using StoredInstances = std::vector<std::pair<NopBuf, std::vector<Number>>>;
using StoredFollowers = std::vector<InstrId>;
using StoredConflicts = std::vector<std::tuple<InstrId, StoredInstance, StoredSpan>>;
using StoredGroupsOfBuffer = std::vector<std::pair<NopBuf, std::vector<Number>>>;

// The enum travels as its int32_t value, so renumbering Module would change the meaning of files
// already saved. UnitOf is the inverse and casts without a range check.
StoredUnit Stored(const Unit& unit) { return {static_cast<int32_t>(unit.type), unit.id}; }
Unit UnitOf(const StoredUnit& stored) { return {static_cast<Module>(stored.type), stored.id}; }

// Keeps order and duplicates; Values is the exact inverse.
std::vector<Number> Numbers(const std::vector<uint64_t>& values) {
  std::vector<Number> numbers;
  for (const uint64_t value : values) numbers.push_back({value});
  return numbers;
}

std::vector<uint64_t> Values(const std::vector<Number>& numbers) {
  std::vector<uint64_t> values;
  for (const Number& number : numbers) values.push_back(number.value);
  return values;
}

NopBuf toNop(const buffer::XBuf& buf) {
  // The visited type selects the alternative of NopBuf, which is how the buffer kind survives
  // although only the id is encoded.
  return std::visit([](const auto& b) { return NopBuf(b); }, buf);
}

// An empty stored variant reads as the null data buffer.
buffer::XBuf toStd(const NopBuf& buf) {
  buffer::XBuf result = buffer::D_ZERO_BUFFER;
  buf.Visit([&result](const auto& b) {
    // Visit also calls the lambda with EmptyVariant, which XBuf cannot hold; skipping that case
    // leaves the default set above.
    if constexpr (!std::is_same_v<std::decay_t<decltype(b)>, nop::EmptyVariant>) result = b;
  });
  return result;
}

NopAnyId toNop(const AnyId& id) {
  if (const auto* instruction = std::get_if<InstrId>(&id)) return NopAnyId(*instruction);
  // A group id is stored as a plain uint64_t. The alternative's index keeps it apart from an
  // instruction with the same number.
  return NopAnyId(std::get<SuperGroupId>(id));
}

// An empty stored variant reads as instruction 0.
AnyId toStd(const NopAnyId& id) {
  AnyId result = InstrId{0};
  id.Visit([&result](const auto& value) {
    using T = std::decay_t<decltype(value)>;
    // The two branches undo toNop. EmptyVariant matches neither, so the result keeps its initial
    // value.
    if constexpr (std::is_same_v<T, InstrId>) {
      result = value;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      result = SuperGroupId{value};
    }
  });
  return result;
}

std::vector<InstrId> toVec(const std::set<InstrId>& ids) { return {ids.begin(), ids.end()}; }

std::set<InterconnectGroupId> toSet(const std::vector<Number>& ids) {
  std::set<InterconnectGroupId> set;
  for (const Number& id : ids) set.insert(id.value);
  return set;
}

StoredInstance Stored(const BufInstance& instance) { return {toNop(instance.id), instance.dup}; }
BufInstance InstanceOf(const StoredInstance& stored) { return {toStd(stored.id), stored.dup}; }

// The byte stream sparsehash reads and writes: each of its bytes is one
// libnop signed 8-bit value.
class ReaderWrapper {
 public:
  // Keeps a pointer, not a copy, so bytes taken here advance the same reader that the libnop calls
  // use before and after the table.
  explicit ReaderWrapper(Reader* reader) : reader_(reader) {}
  // The bytes read before the first that is not a valid value.
  size_t Read(void* data, size_t length) {
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
      int8_t value = 0;
      // A byte of the table takes one or two bytes in the file: 0x05 is the value 5 and fits in
      // one, while 0x80 becomes -128 and needs a prefix as well. A short count tells the caller
      // that the read failed.
      if (!nop::Encoding<int8_t>::Read(&value, reader_)) return i;
      bytes[i] = static_cast<uint8_t>(value);
    }
    return length;
  }
  // Lets the entry serializer read whole libnop values at the current position, between the bytes
  // sparsehash reads itself.
  Reader* reader() { return reader_; }

 private:
  Reader* reader_;
};

class WriterWrapper {
 public:
  explicit WriterWrapper(Writer* writer) : writer_(writer) {}
  size_t Write(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i) {
      if (!nop::Encoding<int8_t>::Write(static_cast<int8_t>(bytes[i]), writer_)) return i;
    }
    return length;
  }
  Writer* writer() { return writer_; }

 private:
  Writer* writer_;
};

// One table entry, the InstrId then the Unit.
struct UnitToInstrSerializer {
  // sparsehash calls this for occupied buckets while it writes the table. The stored unit must
  // follow the key directly, since the reading overload expects that order.
  bool operator()(WriterWrapper* w, const std::pair<const InstrId, Unit>& entry) const {
    return nop::Encoding<InstrId>::Write(entry.first, w->writer()) &&
           nop::Encoding<StoredUnit>::Write(Stored(entry.second), w->writer());
  }
  bool operator()(ReaderWrapper* r, std::pair<const InstrId, Unit>* entry) const {
    InstrId id;
    StoredUnit unit;
    if (!nop::Encoding<InstrId>::Read(&id, r->reader()) ||
        !nop::Encoding<StoredUnit>::Read(&unit, r->reader())) {
      return false;
    }
    // The empty key would turn the bucket back into an empty one.
    if (id == InstrId{0}) return false;
    // The key is const in the map's value type, but sparsehash passes the raw bucket to be filled,
    // so the key has to be written in place. Both values are decoded before the bucket is touched.
    const_cast<InstrId&>(entry->first) = id;
    entry->second = UnitOf(unit);
    return true;
  }
};

// Shared by the failures LoadSolution reports itself, so the message does not tell which stretch
// of the file was bad. kSaveFailed likewise covers both the table and the final file write.
constexpr const char* kLoadFailed =
    "Check failed: solution.non_conv_unit_of.unserialize(UnitToInstrSerializer(), &w) ";
constexpr const char* kSaveFailed =
    "Check failed: non_conv_unit_of.serialize(UnitToInstrSerializer(), &w) ";

template <class T>
void Write(const T& value, Writer* writer) {
  nop::Encoding<T>::Write(value, writer);
}

// Part (b)'s header, read ahead on a copy of the reader: sparsehash sizes
// its table by the stored bucket count before it reads a bitmap, so the count
// must be one the file can hold (a bitmap byte per eight buckets).
bool PlausibleTable(Reader reader) {
  ReaderWrapper w(&reader);
  // Twenty table bytes: the first four are not examined here, then come the bucket count and the
  // entry count, eight bytes each with the most significant first.
  uint8_t header[20];
  if (w.Read(header, sizeof(header)) != sizeof(header)) return false;
  uint64_t buckets = 0, entries = 0;
  for (int i = 4; i < 12; ++i) buckets = buckets << 8 | header[i];
  for (int i = 12; i < 20; ++i) entries = entries << 8 | header[i];
  // sparsehash finds a bucket by masking the hash with the count minus one, which needs a power of
  // two. 48 fails because 48 & 47 is 32; zero needs its own test because 0 & anything is 0.
  const bool power_of_two = buckets != 0 && (buckets & (buckets - 1)) == 0;
  // The reader copy now stands behind the header, so remaining() covers the bitmap and the
  // entries. With 64 buckets at least 8 bytes must be left, a lower bound because a bitmap byte
  // takes at least one byte in the file. 32 is the smallest count SaveSolution produces.
  return power_of_two && buckets >= 32 && buckets / 8 <= reader.remaining() && entries <= buckets;
}

// Every bucket holds what the header counts, each key found where it lies.
bool Consistent(const google::dense_hash_map<InstrId, Unit>& table) {
  size_t count = 0;
  for (auto it = table.begin(); it != table.end(); ++it, ++count) {
    // A key stored in the wrong bucket is not found, and a repeated key is found at its other
    // position; both make the iterators differ.
    if (table.find(it->first) != it) return false;
  }
  // size() comes from the header after unserialize, whereas count is the number of buckets that
  // really hold an entry.
  return count == table.size();
}

}  // namespace

void SaveSolution(const Solution& solution, const std::string& path) {
  Writer writer;
  PartA a;
  for (const auto& [id, unit] : solution.super_conv_unit_of) a.super_conv_unit_of[id] = Stored(unit);
  for (const auto& [id, order] : solution.super_conv_order) a.super_conv_order[id] = order;
  a.load_store_order = solution.load_store_order;
  for (const auto& [id, k] : solution.spread_super_convs) a.spread_super_convs[id] = k;
  for (const auto& [id, group] : solution.interconnect_group_of) {
    a.interconnect_group_of[id] = group;
  }
  for (const auto& [id, group] : solution.interconnect_groups) {
    a.interconnect_groups[id] = {group.id, static_cast<int32_t>(group.type), group.convs};
  }
  Write(a, &writer);

  // The smallest power-of-two bucket count of at least 32 that is more than
  // twice the entries, filled in the source's order.
  google::dense_hash_map<InstrId, Unit> table(std::max<size_t>(solution.non_conv_unit_of.size(), 15));
  // dense_hash_map needs its empty key before the first insert. InstrId 0 is thereby reserved and
  // cannot be a key, which the reading serializer enforces too.
  table.set_empty_key(InstrId{0});
  for (const auto& entry : solution.non_conv_unit_of) table.insert(entry);
  WriterWrapper w(&writer);
  // The header, bitmaps and entries go straight behind PartA in the same writer.
  if (!table.serialize(UnitToInstrSerializer(), &w)) throw std::runtime_error(kSaveFailed + path);

  StoredBanks banks;
  for (const auto& [instance, bank] : solution.bank_of) {
    banks.emplace_back(Stored(instance),
                       std::tuple<int32_t, int32_t>{static_cast<int32_t>(std::get<0>(bank)),
                                                    std::get<1>(bank)});
  }
  StoredComputeOrder compute_order;
  for (const AnyId& id : solution.compute_order) compute_order.push_back(toNop(id));
  StoredInstances instances;
  for (const auto& [buf, dups] : solution.instances_of) instances.emplace_back(toNop(buf), Numbers(dups));
  StoredConflicts conflicts;
  for (const auto& [key, span] : solution.conflicting_buffers.conflicts) {
    conflicts.emplace_back(std::get<0>(key), Stored(std::get<1>(key)),
                           StoredSpan{span.start, span.end, span.temporary});
  }
  StoredGroupsOfBuffer groups_of_buffer;
  for (const auto& [buf, groups] : solution.interconnect_groups_of_buffer) {
    groups_of_buffer.emplace_back(toNop(buf),
                                  Numbers(std::vector<uint64_t>(groups.begin(), groups.end())));
  }
  // These six writes must keep the order of the six reads in LoadSolution.
  Write(banks, &writer);
  Write(compute_order, &writer);
  Write(instances, &writer);
  // toVec returns the StoredFollowers type that loading expects, with the ids in ascending order.
  Write(toVec(solution.interconnect_followers), &writer);
  Write(conflicts, &writer);
  Write(groups_of_buffer, &writer);

  // The stream is complete in memory before the path is touched, so a failure while serializing
  // leaves an existing file as it was.
  const std::vector<uint8_t> bytes = writer.Take();
  if (!io::WriteFileReplacing(
          path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) {
    throw std::runtime_error(kSaveFailed + path);
  }
}

Solution LoadSolution(const std::string& path) {
  const auto bytes = ir::ReadFileBytes(path);
  if (!bytes) throw std::runtime_error(kLoadFailed + path);
  Reader reader(*bytes);
  // The pointed-to type selects the encoding, and each call continues where the last one stopped.
  // A value that fails to decode ends the load, so no partly filled solution is returned.
  const auto read = [&reader, &path](auto* value) {
    if (!nop::Encoding<std::decay_t<decltype(*value)>>::Read(value, &reader)) {
      throw std::runtime_error(kLoadFailed + path);
    }
  };

  Solution solution;
  PartA a;
  read(&a);
  for (const auto& [id, unit] : a.super_conv_unit_of) solution.super_conv_unit_of[id] = UnitOf(unit);
  for (const auto& [id, order] : a.super_conv_order) solution.super_conv_order[id] = order;
  solution.load_store_order = a.load_store_order;
  for (const auto& [id, k] : a.spread_super_convs) solution.spread_super_convs[id] = k;
  for (const auto& [id, group] : a.interconnect_group_of) {
    solution.interconnect_group_of[id] = group;
  }
  for (const auto& [id, group] : a.interconnect_groups) {
    solution.interconnect_groups[id] = {group.id, static_cast<instructions::InterconnectType>(group.type),
                                        group.convs};
  }

  ReaderWrapper w(&reader);
  // The order of the tests matters. PlausibleTable takes the reader by value, so the live one
  // still stands at the header when unserialize starts; Consistent then needs the filled table.
  // Afterwards the reader stands at the banks.
  if (!PlausibleTable(reader) ||
      !solution.non_conv_unit_of.unserialize(UnitToInstrSerializer(), &w) ||
      !Consistent(solution.non_conv_unit_of)) {
    throw std::runtime_error(kLoadFailed + path);
  }

  StoredBanks banks;
  StoredComputeOrder compute_order;
  StoredInstances instances;
  StoredFollowers followers;
  StoredConflicts conflicts;
  StoredGroupsOfBuffer groups_of_buffer;
  read(&banks);
  read(&compute_order);
  read(&instances);
  read(&followers);
  read(&conflicts);
  read(&groups_of_buffer);
  for (const auto& [instance, bank] : banks) {
    solution.bank_of.emplace(InstanceOf(instance),
                             Bank{static_cast<Memory>(std::get<0>(bank)), std::get<1>(bank)});
  }
  for (const auto& id : compute_order) solution.compute_order.push_back(toStd(id));
  for (const auto& [buf, dups] : instances) solution.instances_of.emplace(toStd(buf), Values(dups));
  solution.interconnect_followers.insert(followers.begin(), followers.end());
  for (const auto& [id, instance, span] : conflicts) {
    // Checked before the Span is built: a start of 5 with an end of 4 is rejected, while equal
    // ends pass.
    if (span.start > span.end) throw std::runtime_error(kLoadFailed + path);
    solution.conflicting_buffers.conflicts.emplace(
        std::make_tuple(id, InstanceOf(instance)), Span(span.start, span.end, span.temporary));
  }
  for (const auto& [buf, groups] : groups_of_buffer) {
    solution.interconnect_groups_of_buffer.emplace(toStd(buf), toSet(groups));
  }
  return solution;
}

}  // namespace ruvo::compile::schedule
