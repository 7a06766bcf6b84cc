#pragma once
// The tensor of the model a host built that an id the quantizer or the
// compiler's passes made stands for: refusals name what the host can find in
// its own model, not the copies, casts and identity layers made from it.

#include <string>

namespace ruvo::compile {

// Strips the marks the library's rewrites add to an id, innermost last:
// "conv1_ba_4_dup_biasCast" and "conv_replaced_x0_20_req_out" give "conv1_ba"
// and "x0". An id without such marks comes back as it is.
std::string UserName(const std::string& id);

}  // namespace ruvo::compile
