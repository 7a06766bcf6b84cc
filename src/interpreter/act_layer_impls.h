#pragma once
// The bound act layers: ActRegularImpl and ActResidualImpl in the general act
// unit's arithmetic, and their olvet1 forms, which the olvet1 binder uses.

#include "interpreter/act_layers.h"
#include "interpreter/interpreter_op.h"

namespace ruvo::execute::interpreter {

// Constructors throw std::invalid_argument when an operand is read with
// another shape than it is produced with.
class ActRegularImpl : public InterpreterOpImpl_<ir::ActRegular> {
 public:
  ActRegularImpl(const ir::ActRegular& node, const compile::Relations& rel, BufferMap& buffers);
  void Evaluate() override;

 protected:
  ActRegularOperands Operands();
};

class ActResidualImpl : public InterpreterOpImpl_<ir::ActResidual> {
 public:
  ActResidualImpl(const ir::ActResidual& node, const compile::Relations& rel, BufferMap& buffers);
  void Evaluate() override;

 protected:
  ActResidualOperands Operands();
};

class ActRegularOlvetImpl : public ActRegularImpl {
 public:
  using ActRegularImpl::ActRegularImpl;
  void Evaluate() override;
};

class ActResidualOlvetImpl : public ActResidualImpl {
 public:
  using ActResidualImpl::ActResidualImpl;
  void Evaluate() override;
};

}  // namespace ruvo::execute::interpreter
