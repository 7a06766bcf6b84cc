#pragma once
// Units, memories and semaphores of the olvet1 instruction set: the shapes of
// the vyn set over a tag of their own.

#include "vyn/ip-api/units.h"

namespace ruvo::vyn::olvet1 {

using ruvo::vyn::DepType;
using ruvo::vyn::MemType;
using ruvo::vyn::Mod;

struct Olvet1Set {};

using Unit = BasicUnit<Olvet1Set>;
using Mem = BasicMem<Olvet1Set>;
using Sema = BasicSema<Olvet1Set>;
using SemaMap = BasicSemaMap<Olvet1Set>;

}  // namespace ruvo::vyn::olvet1

namespace ruvo {

// The vyn semaphore between the same units on the same memory, of the same
// kind: both sets number units and memories alike.
inline vyn::Sema Translate(const vyn::olvet1::Sema& sema) {
  return vyn::Sema{{sema.from.type, sema.from.index},
                   {sema.to.type, sema.to.index},
                   {sema.memory.type, sema.memory.index},
                   sema.dep_type};
}

}  // namespace ruvo
