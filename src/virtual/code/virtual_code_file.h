#pragma once
// Files of virtual code: the instruction count (unsigned 32-bit), then one
// libnop variant per instruction in program order, with no header. A file is
// a compact image, not a copy: debug locations, b0, duplicate lists and the
// scheduling members are not kept and come back as in a new record. The
// kinds are numbered in an order of their own: DWConvolution, ActRegular and
// ActResidual are stored at 6, 7 and 8.

#include <string>

#include "virtual/code/code.h"
#include "virtual/code/instructions.h"

namespace ruvo::compile::instructions {

// Writes the code to path, under a temporary name first, so a failure never
// leaves a partial file there. Throws std::runtime_error when the file
// cannot be opened, written or renamed.
void Dump(const CodeEmitter<VirtualInstruction>& code, const std::string& path);

// Reads a file that Dump wrote into new code whose id generator continues
// after the largest instruction id and the largest buffer id of each kind
// read. Throws std::runtime_error "Error: Deserialization: " followed by
// libnop's status text for bytes that do not read, or by the reason for an
// unreadable path, a repeated instruction id, or an id at the top of the
// signed 64-bit range.
CodeEmitter<VirtualInstruction> Restore(const std::string& path);

}  // namespace ruvo::compile::instructions
