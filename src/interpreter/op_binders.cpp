/*
 * Chooses the class that evaluates each operator record by a compile-time search through type
 * lists. Each Bind passes its table to BindWith, which visits the node, looks up the type of the
 * record it holds and constructs the class found from the record, the relations and the buffers.
 * Only the float binder adds a run-time map, which is asked after its table has yielded nothing.
 * AddF32Binding fills that map without a lock, so the calls must be over before binding starts.
 */
#include "interpreter/op_binders.h"

#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "interpreter/act_layer_impls.h"
#include "interpreter/float_ops.h"
#include "interpreter/integer_op_impls.h"
#include "interpreter/quantized_conv_impl.h"
#include "ir/operator_names.h"

namespace ruvo::execute::interpreter {
namespace {

// A binding table is a list of rows; the first row that names a record
// decides. A record that no row names, or that a Refuse row names, is refused.
template <typename Record, typename Impl>
struct Bind {};
// Gives void, as a missing row does, but also ends the search, so that a Refuse row in front hides
// a Bind row for the same record further back.
template <typename Record>
struct Refuse {};
// The rows exist only as template arguments; their order is the order of the search.
template <typename... Rows>
struct Bindings {};

// The end of the search: no rows are left, and void stands for a refused record.
template <typename Record, typename... Rows>
struct Lookup : std::type_identity<void> {};
// Only the base that the condition picks is instantiated, so the search stops at the first match.
// For ir::Clip in F32Bindings five shared rows are passed over and the sixth gives ClipImpl.
template <typename Record, typename R, typename Impl, typename... Rest>
struct Lookup<Record, Bind<R, Impl>, Rest...>
    : std::conditional_t<std::is_same_v<Record, R>, std::type_identity<Impl>,
                         Lookup<Record, Rest...>> {};
template <typename Record, typename R, typename... Rest>
struct Lookup<Record, Refuse<R>, Rest...>
    : std::conditional_t<std::is_same_v<Record, R>, std::type_identity<void>,
                         Lookup<Record, Rest...>> {};

// Left undefined, so that a Table that is not a Bindings list fails to compile.
template <typename Table, typename Record>
struct ImplOf;
template <typename... Rows, typename Record>
struct ImplOf<Bindings<Rows...>, Record> : Lookup<Record, Rows...> {};

// `Front` rows take precedence over the rows of `Table`.
template <typename Table, typename... Front>
struct Prepend;
// In QtzOlvet1Bindings ir::ActRegular therefore meets ActRegularOlvetImpl first, and the
// ActRegularImpl row behind it is not reached.
template <typename... Rows, typename... Front>
struct Prepend<Bindings<Rows...>, Front...> : std::type_identity<Bindings<Front..., Rows...>> {};

// Rows both interpreters share.
#define RUVO_SHARED_ROWS                                                       \
  Bind<ir::FloatVecConstant, FloatVecConstantImpl>,                            \
      Bind<ir::Int32VecConstant, Int32VecConstantImpl>,                        \
      Bind<ir::Int8VecConstant, Int8VecConstantImpl>, Bind<ir::ReLU, ReLUImpl>, \
      Bind<ir::BiasAdd, BiasAddImpl>, Bind<ir::Clip, ClipImpl>, Bind<ir::Cast, CastImpl>,  \
      Bind<ir::Pad, PadImpl>

using F32Bindings =
    Bindings<RUVO_SHARED_ROWS, Bind<ir::AddOp, AddOpImpl>, Bind<ir::Conv2d, Conv2dImpl>,
             Bind<ir::MaxPool2d, MaxPool2dFpImpl>, Bind<ir::AvgPooling2d, AvgPooling2dImpl>,
             Bind<ir::UpsamplingFp, UpsamplingFpImpl>, Bind<ir::LeakyReLUFp, LeakyReluFpImpl>,
             Bind<ir::SiLUFp, SiLUFpImpl>, Bind<ir::HSwishFp, HSwishFpImpl>,
             Bind<ir::HardTanh, HardTanhImpl>, Bind<ir::TransConv2d, TransConv2dImpl>,
             Bind<ir::Concatenate, ConcatenateFpImpl>>;

// The integer operators join this table.
using QtzBindings = Bindings<
    RUVO_SHARED_ROWS, Bind<ir::Quantize, QuantizeImpl>, Bind<ir::Dequantize, DequantizeImpl>,
    Bind<ir::Requantize, RequantizeImpl>, Bind<ir::QuantizedConv2d, QuantizedConv2dImpl>,
    Bind<ir::QuantizedTransConv2d, QuantizedTransConv2dImpl>,
    Bind<ir::QuantizedAdd, QuantizedAddImpl>, Bind<ir::QuantizedMul, QuantizedMulImpl>,
    Bind<ir::ActRegular, ActRegularImpl>, Bind<ir::ActResidual, ActResidualImpl>,
    Bind<ir::Upsampling, UpsamplingImpl>, Bind<ir::MaxPool2d, MaxPool2dQtzImpl>,
    Bind<ir::LeakyReLU, LeakyReLUImpl>, Bind<ir::SiLU, SiLUImpl>, Bind<ir::HSwish, HSwishImpl>,
    Bind<ir::Concatenate, ConcatenateImpl>>;

// The quantized table with the olvet1 act layers in front.
using QtzOlvet1Bindings =
    Prepend<QtzBindings, Refuse<ir::QuantizedTransConv2d>, Bind<ir::ActRegular, ActRegularOlvetImpl>,
            Bind<ir::ActResidual, ActResidualOlvetImpl>>::type;

#undef RUVO_SHARED_ROWS

// The float binder's added rows by alternative index. Filled while the
// library loads and only read afterwards.
std::map<int32_t, OpFactory>& AddedF32Bindings() {
  // Built on the first call, so that a registration made by another source file's static
  // initialiser finds the map ready, whatever the order of initialisation.
  static std::map<int32_t, OpFactory> added;
  return added;
}

// `added` rows (none where null) bind the records the rows of Table leave
// refused.
template <typename Table>
std::unique_ptr<InterpreterOpImpl> BindWith(const ir::InternalOperator& node,
                                            const compile::Relations& rel, BufferMap& buffers,
                                            const char* suffix,
                                            const std::map<int32_t, OpFactory>* added) {
  // The body is compiled once for each alternative. The explicit return type is needed because the
  // branches yield different pointer types, or only throw.
  return node.Visit([&](const auto& op) -> std::unique_ptr<InterpreterOpImpl> {
    using Record = std::decay_t<decltype(op)>;
    // Decided at compile time, so that neither the table lookup nor GetTensor is instantiated for
    // the empty alternative.
    if constexpr (std::is_same_v<Record, nop::EmptyVariant>) {
      throw std::invalid_argument("Received empty variant");
    } else {
      using Impl = typename ImplOf<Table, Record>::type;
      // Must be a compile-time branch as well: make_unique<void> below would not compile for a
      // refused record.
      if constexpr (std::is_void_v<Impl>) {
        if (added != nullptr) {
          // The key is the alternative's index in the union, the same number that
          // AddF32Binding<Record> takes from index_of.
          if (const auto row = added->find(node.index()); row != added->end()) {
            return row->second(node, rel, buffers);
          }
        }
        throw std::invalid_argument(std::string("Could not find binding for IR operation ") +
                                    ir::OperatorName<Record>() + suffix + " (node " + compile::GetTensor{}(op).id +
                                    ")");
      } else {
        // A class named in a table needs a constructor that takes exactly these three arguments;
        // one without it fails to compile here.
        return std::make_unique<Impl>(op, rel, buffers);
      }
    }
  });
}

}  // namespace

void AddF32Binding(int32_t record_index, OpFactory factory) {
  // A factory for an alternative that F32Bindings already binds is stored but not used, since
  // BindWith asks the table first.
  AddedF32Bindings()[record_index] = factory;
}

std::unique_ptr<InterpreterOpImpl> F32Interpreter::F32InterpreterOpBinder::Bind(
    const ir::InternalOperator& node) const {
  // The suffix starts with a space because it is joined directly to the operator's name in the
  // refusal.
  return BindWith<F32Bindings>(node, rel_, buffers_, " on float32 interpreter",
                                 &AddedF32Bindings());
}

std::unique_ptr<InterpreterOpImpl> QtzInterpreter::QtzInterpreterOpBinder::Bind(
    const ir::InternalOperator& node) const {
  // With null here, operators added through AddF32Binding stay unknown to the quantized
  // interpreter.
  return BindWith<QtzBindings>(node, rel_, buffers_, " on quantized interpreter", nullptr);
}

std::unique_ptr<InterpreterOpImpl> QtzInterpreter::QtzInterpreterOlvet1OpBinder::Bind(
    const ir::InternalOperator& node) const {
  // Here ir::QuantizedTransConv2d is refused, although the plain quantized binder accepts it.
  return BindWith<QtzOlvet1Bindings>(node, rel_, buffers_, " on OLVET1 quantized interpreter",
                                    nullptr);
}

}  // namespace ruvo::execute::interpreter
