/*
 * Explicitly instantiates the vyn encoder, so its members are compiled here.
 */
#include "vyn/ip-api/encoder.h"

#include "vyn/ip-api/basic_encoder_impl.h"

namespace ruvo::vyn {

template class BasicEncoder<VynEncoding>;

}  // namespace ruvo::vyn
