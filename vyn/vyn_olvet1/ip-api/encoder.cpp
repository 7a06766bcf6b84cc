/*
 * Instantiates the shared encoder template with the olvet1 encoding rules.
 */
#include "vyn/vyn_olvet1/ip-api/encoder.h"

#include "vyn/ip-api/basic_encoder_impl.h"

namespace ruvo::vyn {

template class BasicEncoder<olvet1::Olvet1Encoding>;

}  // namespace ruvo::vyn
