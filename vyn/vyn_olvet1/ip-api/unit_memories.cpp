/*
 * Instantiates ConvUnitTraits and TraitsOf for the olvet1 tag.
 */
#include "vyn/ip-api/unit_memories_impl.h"
#include "vyn/vyn_olvet1/ip-api/units.h"

namespace ruvo::vyn {

RUVO_INSTANTIATE_UNIT_MEMORIES(olvet1::Olvet1Set)

}  // namespace ruvo::vyn
