#pragma once
// Stored layout of the compile-side I/O area records: structures of their
// members in declaration order.

#include <nop/serializer.h>
#include <nop/structure.h>

#include "artefact/io_area.h"
#include "ir/stored_types.h"

namespace ruvo::compile {

NOP_EXTERNAL_STRUCTURE(IoArea, internal, channel_padded, idx, offset, size, shape, qtz_info);
NOP_EXTERNAL_STRUCTURE(SubGraphIoArea, inputs, outputs, offset, output_offset, input_shapes,
                       output_shapes);
NOP_EXTERNAL_STRUCTURE(Identity, source, destination, bytes);

}  // namespace ruvo::compile
