#pragma once
// One instruction of a simulator artefact: a record of either instruction
// set, unencoded, with the debug location of the lowered instruction it came
// from, by which the simulator names the node and tile of a mismatch.

#include <variant>

#include "ir/location.h"
#include "vyn/ip-api/instructions.h"
#include "vyn/vyn_olvet1/ip-api/instructions.h"

namespace ruvo::sim {

namespace detail {
template <class First, class Second>
struct JoinVariants;
template <class... First, class... Second>
struct JoinVariants<std::variant<First...>, std::variant<Second...>> {
  using type = std::variant<First..., Second...>;
};
}  // namespace detail

// The twelve vyn records (alternatives 0 to 11), then the twelve olvet1
// records (12 to 23), each set in its own variant's order.
using SimRecord = detail::JoinVariants<vyn::Instruction, vyn::olvet1::Instruction>::type;

inline constexpr size_t kOlvet1FirstAlternative = std::variant_size_v<vyn::Instruction>;

// The location is declared last, so it is destroyed before the record.
struct SimInstruction {
  SimRecord instruction;
  debug::Location location;
};

}  // namespace ruvo::sim
