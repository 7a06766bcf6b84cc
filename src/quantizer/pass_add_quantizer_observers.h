#pragma once
// Prepares a float module for calibration: before every operator whose
// inputs need quantisation parameters, inserts one observer per input tensor
// (a histogram on activations, a per-channel min/max on convolution weights)
// and makes the consumers read the observer's "_observed" copy. A tensor gets
// one observer: a map is signed only when transposed convolutions are all
// that read it; the weights' settings are those of their convolution.

#include "ir/ir.h"

namespace ruvo::quantizer {

// Fatal unless the module holds exactly one function, on an operator the
// float quantizer does not support (observers included) and on an empty
// node; throws std::out_of_range when an input tensor has no producer.
ir::InternalModule PassAddQuantizerObservers(const ir::InternalModule& mod);

}  // namespace ruvo::quantizer
