/*
 * Pins the text and order of instruction ids, the numbering of the id generator, and how the
 * instruction container inserts, looks up and erases. The instructions are tile loads carrying
 * just an id, since these tests look at positions and not at contents. The container finds a
 * position by id and callers insert in front of that position, so an id may occur once per
 * container. Copies of a container keep drawing ids from one shared generator.
 */
#include "virtual/code/instructions.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/virtual_code_builders.h"

namespace ruvo::compile::instructions {
namespace {

using testing::Id;
using testing::Text;
using Ids = std::vector<InstrId>;

Ids Order(const CodeEmitter<VirtualInstruction>& code) { return Ids(code.begin(), code.end()); }

VirtualInstruction Load(InstrId id) {
  LoadTile load;
  load.id = id;
  return load;
}

// Catches std::logic_error and its subclasses; an exception of another type leaves the function
// and fails the test.
template <class Call>
std::string LogicErrorOf(Call call) {
  try {
    call();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no error";
}

TEST(InstrId, PrintsBothHalvesUnsigned) {
  EXPECT_EQ(to_string(InstrId::Make(0, 1)), "0.1");
  EXPECT_EQ(to_string(InstrId::Make(0xFFFFFFFFu, 1)), "4294967295.1");
  // The upper half decides first: 1.1 sorts after 0.7 although its lower half is smaller.
  EXPECT_LT(InstrId::Make(0, 7), InstrId::Make(1, 1));
}

TEST(IdGen, SubgraphThreeStartsAtOneForEveryCounter) {
  // The subgraph number sits in the upper 32 bits, so counting on from 3 << 32 gives 3.1 first.
  IdGen ids(int64_t{3} << 32);
  EXPECT_EQ(Text(ids.NewInstrId()), "3.1");
  EXPECT_EQ(Text(ids.NewBuffer<DATA>()), "D3.1");
  EXPECT_EQ(Text(ids.NewBuffer<WEIGHT>()), "W3.1");
  EXPECT_EQ(Text(ids.NewBuffer<ACC>()), "A3.1");
  EXPECT_EQ(Text(ids.NewBuffer<SPILL>()), "S3.1");
  EXPECT_EQ(Text(ids.NewBuffer<DATA>()), "D3.2");
  EXPECT_EQ(Text(ids.NewInstrId()), "3.2");
}

TEST(IdGen, RefusesToRunPastTheLastId) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The arguments are the last ids already taken. The instruction counter still hands out kMax,
  // while the weight counter stops after kMax - 1; the data counter is unaffected by either.
  IdGen ids = IdGen::ContinuingAfter(kMax - 1, 0, kMax - 2, 0, 0);
  EXPECT_EQ(ids.NewInstrId().value, static_cast<uint64_t>(kMax));
  EXPECT_THROW(ids.NewInstrId(), std::overflow_error);
  EXPECT_EQ(ids.NewBuffer<WEIGHT>().id, kMax - 1);
  EXPECT_THROW(ids.NewBuffer<WEIGHT>(), std::overflow_error);
  EXPECT_EQ(Text(ids.NewBuffer<DATA>()), "D0.1");
}

TEST(CodeEmitter, InsertsBeforeAnyPositionAndErases) {
  CodeEmitter<VirtualInstruction> code(std::make_shared<IdGen>());
  EXPECT_EQ(code.insertAt(Load(Id(0, 1)), code.end()), Id(0, 1));
  code.insertAt(Load(Id(0, 2)), code.end());
  code.insertAt(Load(Id(0, 3)), code.getIt(Id(0, 1)));
  code.insertAt(Load(Id(0, 4)), code.getIt(Id(0, 2)));
  // Appending gives 1, 2; then 3 goes in front of 1, and 4 in front of 2.
  EXPECT_EQ(Order(code), (Ids{Id(0, 3), Id(0, 1), Id(0, 4), Id(0, 2)}));
  EXPECT_EQ(GetId(code(Id(0, 4))), Id(0, 4));

  // Moving an instruction: copy, erase, insert in front of another.
  const VirtualInstruction moved = code(Id(0, 3));
  // The erase has to come before the insertion, because an id still present would be refused.
  code.erase(Id(0, 3));
  code.insertAt(moved, code.getIt(Id(0, 2)));
  EXPECT_EQ(Order(code), (Ids{Id(0, 1), Id(0, 4), Id(0, 3), Id(0, 2)}));
  EXPECT_EQ(code.size(), 4u);
  EXPECT_THROW(code(Id(0, 9)), std::out_of_range);
}

TEST(CodeEmitter, RefusalsNameTheLowerHalfAndChangeNothing) {
  CodeEmitter<VirtualInstruction> code(std::make_shared<IdGen>());
  code.insertAt(Load(Id(0, 1)), code.end());
  EXPECT_EQ(LogicErrorOf([&] { code.getIt(Id(2, 7)); }),
            "Error: InsertBefore: the instruction does not exists. Id: 7");
  EXPECT_EQ(LogicErrorOf([&] { code.erase(Id(1, 5)); }),
            "Error: Delete: the instruction does not exists. Id: 5");
  // The lower half prints signed.
  EXPECT_EQ(LogicErrorOf([&] { code.erase(Id(0, 0xFFFFFFFFu)); }),
            "Error: Delete: the instruction does not exists. Id: -1");
  EXPECT_EQ(LogicErrorOf([&] { code.insertAt(Load(Id(0, 1)), code.end()); }),
            "Error: InsertAt: the instruction exists already. Id: 1");
  EXPECT_EQ(Order(code), Ids{Id(0, 1)});
  EXPECT_EQ(code.size(), 1u);
}

TEST(CodeEmitter, CopiesShareTheGeneratorButNotTheOrder) {
  CodeEmitter<VirtualInstruction> code(std::make_shared<IdGen>());
  code.insertAt(Load(code.id_gen()->NewInstrId()), code.end());
  code.insertAt(Load(code.id_gen()->NewInstrId()), code.getIt(Id(0, 1)));

  CodeEmitter<VirtualInstruction> copy(code);
  EXPECT_EQ(Order(copy), (Ids{Id(0, 2), Id(0, 1)}));
  copy.insertAt(Load(copy.id_gen()->NewInstrId()), copy.end());
  EXPECT_EQ(Order(code), (Ids{Id(0, 2), Id(0, 1)}));
  // The copy drew 0.3 from the shared generator, so the original gets 0.4.
  EXPECT_EQ(code.id_gen()->NewInstrId(), Id(0, 4));

  // Assigned and moved code keep positions into their own order.
  CodeEmitter<VirtualInstruction> assigned(std::make_shared<IdGen>());
  assigned = code;
  assigned.erase(Id(0, 2));
  EXPECT_EQ(Order(assigned), Ids{Id(0, 1)});
  EXPECT_EQ(Order(code), (Ids{Id(0, 2), Id(0, 1)}));
  CodeEmitter<VirtualInstruction> moved(std::move(copy));
  moved.erase(Id(0, 1));
  // The order was 2, 1, 3 when moved; with 1 erased, 7 lands between 2 and 3.
  moved.insertAt(Load(Id(0, 7)), moved.getIt(Id(0, 3)));
  EXPECT_EQ(Order(moved), (Ids{Id(0, 2), Id(0, 7), Id(0, 3)}));
}

}  // namespace
}  // namespace ruvo::compile::instructions
