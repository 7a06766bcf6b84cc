#pragma once
// The bound act layers: ActRegularImpl and ActResidualImpl in the general act
// unit's arithmetic, and their olvet1 forms, which the olvet1 binder uses.

#include "interpreter/act_layers.h"
#include "interpreter/interpreter_op.h"

namespace ruvo::execute::interpreter {

// Constructors refuse with std::invalid_argument what Evaluate() would: an
// operand read with another shape than it is produced with, scales and zero
// points that are not constants of their type, and every condition of the
// act arithmetic, checked on the constants' values.
class ActRegularImpl : public InterpreterOpImpl_<ir::ActRegular> {
 public:
  ActRegularImpl(const ir::ActRegular& node, const compile::Relations& rel, BufferMap& buffers)
      : ActRegularImpl(node, rel, buffers, CheckActRegular) {}
  void Evaluate() override;

 protected:
  using Check = void (*)(const ir::ActRegular&, const ActRegularOperands&);
  ActRegularImpl(const ir::ActRegular& node, const compile::Relations& rel, BufferMap& buffers,
                 Check check);
  ActRegularOperands Operands();
};

class ActResidualImpl : public InterpreterOpImpl_<ir::ActResidual> {
 public:
  ActResidualImpl(const ir::ActResidual& node, const compile::Relations& rel, BufferMap& buffers)
      : ActResidualImpl(node, rel, buffers, CheckActResidual) {}
  void Evaluate() override;

 protected:
  using Check = void (*)(const ir::ActResidual&, const ActResidualOperands&);
  ActResidualImpl(const ir::ActResidual& node, const compile::Relations& rel, BufferMap& buffers,
                  Check check);
  ActResidualOperands Operands();
};

class ActRegularOlvetImpl : public ActRegularImpl {
 public:
  ActRegularOlvetImpl(const ir::ActRegular& node, const compile::Relations& rel,
                      BufferMap& buffers);
  void Evaluate() override;
};

class ActResidualOlvetImpl : public ActResidualImpl {
 public:
  ActResidualOlvetImpl(const ir::ActResidual& node, const compile::Relations& rel,
                       BufferMap& buffers);
  void Evaluate() override;
};

}  // namespace ruvo::execute::interpreter
