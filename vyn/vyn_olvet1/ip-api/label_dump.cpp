/*
 * Supplies what the shared label dump needs for olvet1: the instruction type behind the tag, the
 * columns of the three records the set defines itself, and the instantiations for a whole program
 * and for the shared records. The row functions of those three records pass straight to
 * AppendLabel.
 */
#include "vyn/vyn_olvet1/ip-api/label_dump.h"

#include "vyn/ip-api/label_dump_impl.h"

namespace ruvo::vyn {

namespace fs = std::filesystem;

// Has to stand before the first use that would instantiate InstructionOf for this tag; a
// specialization declared after that is ill-formed.
template <>
struct InstructionOf<olvet1::Olvet1Set> {
  using type = olvet1::Instruction;
};

}  // namespace ruvo::vyn

namespace ruvo::vyn::olvet1 {

// The shared helper works on the record itself, so Convolution has to keep the members that the
// helper names.
void LabelColumns(LabelLine& line, const Convolution& r) { LabelConvColumns(line, r); }

void LabelColumns(LabelLine& line, const ActivationSetup& r) {
  line.Dec("enable_flag", r.enable_flag)
      .Hex("weight_addr", r.weight_addr)
      .Dec("activation_type", r.activation_type);
}

void LabelColumns(LabelLine& line, const RequantizeSetup& r) {
  // The zero points go through Hex like the address, while the selector and the flag go through
  // Dec.
  line.Dec("slot_selector", r.slot_selector)
      .Dec("enable_flag", r.enable_flag)
      .Hex("weight_addr", r.weight_addr)
      .Hex("input_zero_point", r.input_zero_point)
      .Hex("output_zero_point", r.output_zero_point);
}

void DumpInstructionAsLabel(const fs::path& path, std::ofstream& out, uint32_t unit,
                            const Convolution& record) {
  // The tag is spelled out because Convolution is a plain struct: its type carries no Set to
  // deduce, unlike BasicDepthwiseConv<Olvet1Set>.
  AppendLabel<Olvet1Set>(path, out, unit, record);
}
void DumpInstructionAsLabel(const fs::path& path, std::ofstream& out, uint32_t unit,
                            const ActivationSetup& record) {
  AppendLabel<Olvet1Set>(path, out, unit, record);
}
void DumpInstructionAsLabel(const fs::path& path, std::ofstream& out, uint32_t unit,
                            const RequantizeSetup& record) {
  AppendLabel<Olvet1Set>(path, out, unit, record);
}

}  // namespace ruvo::vyn::olvet1

namespace ruvo::vyn {

// Matches the extern template declaration in the header, which keeps includers from instantiating
// it implicitly; without this definition their calls could fail to link. It sits in ruvo::vyn
// because an explicit instantiation must appear in a namespace that encloses its template, which
// olvet1 does not.
template void DumpInstructionLabel(const fs::path&, const olvet1::Program&);
// The rows of the records both sets share, for this set.
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t,
                                     const olvet1::DepthwiseConv&);
// Each shared record type needs its own instantiation, since one for DepthwiseConv provides
// nothing for LoadTile.
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t,
                                     const olvet1::LoadTile&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t,
                                     const olvet1::StoreTile&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t,
                                     const olvet1::LoadWeight&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t,
                                     const olvet1::BiasAddSetup&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t,
                                     const olvet1::ScaleSetup&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t,
                                     const olvet1::RunPipeline&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t,
                                     const olvet1::RunScale&);
template void DumpInstructionAsLabel(const fs::path&, std::ofstream&, uint32_t,
                                     const olvet1::RunMaxPool&);

}  // namespace ruvo::vyn
