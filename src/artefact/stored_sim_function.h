/*
 * Lets libnop write a simulator function as nested structures, from the function through its
 * subfunctions to each instruction and its location. The order of members in each list is their
 * order in the stored bytes.
 */
#pragma once
// Stored layout of the simulator artefact's function records.

#include <nop/serializer.h>
#include <nop/structure.h>

#include "ir/location.h"
#include "artefact/sim_function.h"
#include "artefact/stored_instructions.h"
#include "artefact/stored_io_area.h"
#include "ir/variant_encoding.h"

namespace ruvo::compile {

NOP_EXTERNAL_STRUCTURE(SerDesInstruction, instruction, location);
NOP_EXTERNAL_STRUCTURE(SimulatorFunctionSerDes::SubFunction, code, io_area, spill_size);
NOP_EXTERNAL_STRUCTURE(SimulatorFunctionSerDes, subfunctions, params, identities);

}  // namespace ruvo::compile

RUVO_OUT_OF_LINE_VARIANT_ENCODING(ruvo::compile::StoredSimRecord)
