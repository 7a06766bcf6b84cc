/*
 * Emits the one definition of both unions' encodings that other sources link against.
 */
#include "ir/stored_operators.h"

#include "ir/variant_encoding_impl.h"

template struct ruvo::ir::OutOfLineVariantEncoding<ruvo::ir::Operator>;
template struct ruvo::ir::OutOfLineVariantEncoding<ruvo::ir::InternalOperator>;
