/*
 * Instantiates the three flag-order templates for VynSet, so callers can link against them.
 */
#include "vyn/ip-api/flag_order.h"

#include "vyn/ip-api/flag_order_impl.h"

namespace ruvo::vyn {

RUVO_INSTANTIATE_FLAG_ORDER(VynSet)

}  // namespace ruvo::vyn
