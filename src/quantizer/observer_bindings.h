#pragma once
// The quantizer's observers as operators of the float interpreter: its
// binder binds observer nodes to them from the library's load on (the
// interpreter knows nothing of the quantizer), and these find them again.

#include <vector>

#include "interpreter/interpreter.h"
#include "quantizer/quantizer_observers.h"

namespace ruvo::quantizer {

// The bound observers in ascending id order, owned by the interpreter.
std::vector<ObserverImplBase*> GetAllObservers(const execute::interpreter::F32Interpreter& interpreter);

// Writes the state of every observer into "qtzer_dump.json" in the current
// directory, as a JSON array in ascending id order; a file that cannot be
// written is an internal error ("Error opening file: cannot save dump files").
void QuantizerDebugDump(const execute::interpreter::F32Interpreter& interpreter);

}  // namespace ruvo::quantizer
