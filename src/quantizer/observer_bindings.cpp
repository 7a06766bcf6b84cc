#include "quantizer/observer_bindings.h"

#include <sstream>
#include <string>

#include <glog/logging.h>

#include "interpreter/op_binders.h"
#include "io/file_replace.h"
#include "ir/internal_check.h"

namespace ruvo::quantizer {
namespace {

// Added while the library loads, so that every float interpreter, the
// quantizer's or another, binds observer nodes as its own rows did.
const bool kObserverBindingsAdded = [] {
  execute::interpreter::AddF32Binding<ir::MinMaxObserver, MinMaxObserverImpl>();
  execute::interpreter::AddF32Binding<ir::HistogramObserver, HistogramObserverImpl>();
  return true;
}();

}  // namespace

std::vector<ObserverImplBase*> GetAllObservers(const execute::interpreter::F32Interpreter& interpreter) {
  return interpreter.BoundOperatorsOf<ObserverImplBase>();
}

void QuantizerDebugDump(const execute::interpreter::F32Interpreter& interpreter) {
  static const std::string kFileName = "qtzer_dump.json";
  LOG(INFO) << "Dumping quantization information into " << kFileName;
  std::ostringstream text;
  text << "[\n";
  const auto observers = GetAllObservers(interpreter);
  for (size_t i = 0; i < observers.size(); ++i) observers[i]->DebugDump(text, i + 1 == observers.size());
  text << "]";
  if (io::ReplaceFile(kFileName, text.str()).failure != io::ReplaceFailure::kNone) {
    RUVO_INTERNAL() << "Error opening file: cannot save dump files";
  }
}

}  // namespace ruvo::quantizer
