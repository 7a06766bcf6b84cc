/*
 * Instantiates the shared flag-order code for the olvet1 tag.
 */
#include "vyn/vyn_olvet1/ip-api/flag_order.h"

#include "vyn/ip-api/flag_order_impl.h"

namespace ruvo::vyn {

RUVO_INSTANTIATE_FLAG_ORDER(olvet1::Olvet1Set)

}  // namespace ruvo::vyn
