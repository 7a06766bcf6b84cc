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
