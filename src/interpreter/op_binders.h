#pragma once
// The three operator binders: each maps every alternative of the internal
// operator union to the class that evaluates it in its interpreter, or
// refuses it. The tables are in op_binders.cpp; layers above add rows to
// the float binder's.

#include <cstdint>
#include <memory>

#include "interpreter/interpreter.h"
#include "interpreter/interpreter_op.h"
#include "ir/ir.h"
#include "ir/relations.h"

namespace ruvo::execute::interpreter {

class InterpreterOpBinderBase {
 public:
  InterpreterOpBinderBase(const compile::Relations& rel, BufferMap& buffers)
      : rel_(rel), buffers_(buffers) {}
  virtual ~InterpreterOpBinderBase() = default;

 protected:
  const compile::Relations& rel_;
  BufferMap& buffers_;
};

// Builds the bound operator of one node over the binder's relations and buffers.
using OpFactory = std::unique_ptr<InterpreterOpImpl> (*)(const ir::InternalOperator& node,
                                                         const compile::Relations& rel,
                                                         BufferMap& buffers);

// Has the float binder bind the records of alternative `record_index` of
// the operator union with `factory` where its own rows name none: how a
// layer above the interpreter (the quantizer's observers) adds operators.
// Called while the library loads, before any binding; a later call for the
// same alternative replaces the earlier.
void AddF32Binding(int32_t record_index, OpFactory factory);

template <typename Record, typename Impl>
void AddF32Binding() {
  AddF32Binding(ir::InternalOperator{}.index_of<Record>(),
                [](const ir::InternalOperator& node, const compile::Relations& rel,
                   BufferMap& buffers) -> std::unique_ptr<InterpreterOpImpl> {
                  return std::make_unique<Impl>(*node.get<Record>(), rel, buffers);
                });
}

// Each Bind builds the node's bound operator from (record, index, buffers).
// A refused node throws std::invalid_argument "Could not find binding for IR
// operation " with the record's mangled type name, the binder and the node.
class F32Interpreter::F32InterpreterOpBinder : public InterpreterOpBinderBase {
 public:
  using InterpreterOpBinderBase::InterpreterOpBinderBase;
  std::unique_ptr<InterpreterOpImpl> Bind(const ir::InternalOperator& node) const;
};

class QtzInterpreter::QtzInterpreterOpBinder : public InterpreterOpBinderBase {
 public:
  using InterpreterOpBinderBase::InterpreterOpBinderBase;
  std::unique_ptr<InterpreterOpImpl> Bind(const ir::InternalOperator& node) const;
};

class QtzInterpreter::QtzInterpreterOlvet1OpBinder : public InterpreterOpBinderBase {
 public:
  using InterpreterOpBinderBase::InterpreterOpBinderBase;
  std::unique_ptr<InterpreterOpImpl> Bind(const ir::InternalOperator& node) const;
};

}  // namespace ruvo::execute::interpreter
