/*
 * Prints the three records this set defines itself as named fields: each printer passes them to
 * RecordPrinter in turn and closes with End, which takes decs and incs.
 */
#include "vyn/ip-api/instructions.h"

namespace ruvo::vyn {

std::ostream& operator<<(std::ostream& os, const Convolution& r) {
  RecordPrinter p(os, "Convolution");
  // The call order is the text order, so is_transposed lands between the fields of the two shared
  // helpers.
  PrintConvGeometry(p, r).Field("is_transposed", r.is_transposed);
  PrintConvInput(p, r);
  return PrintConvChain(p, r).End(r.decs, r.incs);
}

std::ostream& operator<<(std::ostream& os, const ActivationSetup& r) {
  return RecordPrinter(os, "ActivationSetup")
      .Field("weight_addr", r.weight_addr)
      .Field("activation_type", r.activation_type)
      .End(r.decs, r.incs);
}

std::ostream& operator<<(std::ostream& os, const RequantizeSetup& r) {
  return RecordPrinter(os, "RequantizeSetup")
      .Field("slot_selector", r.slot_selector)
      .Field("weight_addr", r.weight_addr)
      .Field("input_zero_point", r.input_zero_point)
      .Field("output_zero_point", r.output_zero_point)
      .End(r.decs, r.incs);
}

}  // namespace ruvo::vyn
