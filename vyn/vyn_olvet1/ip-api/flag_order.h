#pragma once
// The flag orders and accumulator placement of the olvet1 set: the vyn rules
// over the olvet1 units.

#include "vyn/ip-api/flag_order.h"
#include "vyn/vyn_olvet1/ip-api/units.h"

namespace ruvo::vyn::olvet1 {

using FlagOrder = BasicFlagOrder<Olvet1Set>;
using FlagOrders = BasicFlagOrders<Olvet1Set>;
using ruvo::vyn::ConvUnitTraits;

}  // namespace ruvo::vyn::olvet1
