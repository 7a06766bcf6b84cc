/*
 * Prints the three records that olvet1 defines itself, each as a name, its labelled fields and its
 * two semaphore maps, decs before incs. The other records of the set need no printer here.
 */
#include "vyn/vyn_olvet1/ip-api/instructions.h"

namespace ruvo::vyn::olvet1 {

std::ostream& operator<<(std::ostream& os, const Convolution& r) {
  // One named printer is handed to three shared helpers in turn; End is called on what the last
  // returns.
  RecordPrinter p(os, "Convolution");
  PrintConvGeometry(p, r);
  PrintConvInput(p, r);
  return PrintConvChain(p, r).End(r.decs, r.incs);
}

std::ostream& operator<<(std::ostream& os, const ActivationSetup& r) {
  return RecordPrinter(os, "ActivationSetup")
      .Field("enable_flag", r.enable_flag)
      .Field("weight_addr", r.weight_addr)
      .Field("activation_type", r.activation_type)
      .End(r.decs, r.incs);
}

std::ostream& operator<<(std::ostream& os, const RequantizeSetup& r) {
  return RecordPrinter(os, "RequantizeSetup")
      .Field("slot_selector", r.slot_selector)
      .Field("enable_flag", r.enable_flag)
      .Field("weight_addr", r.weight_addr)
      .Field("input_zero_point", r.input_zero_point)
      .Field("output_zero_point", r.output_zero_point)
      .End(r.decs, r.incs);
}

}  // namespace ruvo::vyn::olvet1
