#pragma once
// The three operator binders: each maps every alternative of the internal
// operator union to the class that evaluates it in its interpreter, or
// refuses it. The tables are in op_binders.cpp.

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
