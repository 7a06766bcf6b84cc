/*
 * Explicitly instantiates the encoding of the stored instruction variant in this one translation
 * unit.
 */
#include "artefact/stored_sim_function.h"

#include "ir/variant_encoding_impl.h"

template struct ruvo::ir::OutOfLineVariantEncoding<ruvo::compile::StoredSimRecord>;
