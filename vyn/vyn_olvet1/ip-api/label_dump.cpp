#include "vyn/vyn_olvet1/ip-api/label_dump.h"

namespace ruvo::vyn::olvet1 {

void LabelColumns(LabelLine& line, const Convolution& r) { LabelConvColumns(line, r); }

void LabelColumns(LabelLine& line, const ActivationSetup& r) {
  line.Dec("enable_flag", r.enable_flag)
      .Hex("weight_addr", r.weight_addr)
      .Dec("activation_type", r.activation_type);
}

void LabelColumns(LabelLine& line, const RequantizeSetup& r) {
  line.Dec("slot_selector", r.slot_selector)
      .Dec("enable_flag", r.enable_flag)
      .Hex("weight_addr", r.weight_addr)
      .Hex("input_zero_point", r.input_zero_point)
      .Hex("output_zero_point", r.output_zero_point);
}

}  // namespace ruvo::vyn::olvet1
