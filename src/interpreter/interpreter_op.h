#pragma once
// The bound operator: one object per computing node, made by an operator
// binder before the first run. It refers to its node record and to the
// interpreter's arrays, and its Evaluate() computes the node's output from
// its inputs.

#include <cstdint>
#include <map>
#include <string>

#include "ir/internal_check.h"
#include "ir/ir.h"
#include "ir/relations.h"

namespace ruvo::execute::interpreter {

// Tensor id to the interpreter's array of that tensor (not owned).
using BufferMap = std::map<std::string, void*>;

class InterpreterOpImpl {
 public:
  // Takes the output's buffer and the buffer of every input that `rel` lists
  // for the operator. A missing buffer (an input no node produces) throws
  // std::invalid_argument; an id that `rel` does not hold std::out_of_range.
  InterpreterOpImpl(const std::string& output_name, const compile::Relations& rel,
                    BufferMap& buffers);
  virtual void Evaluate() = 0;
  virtual ~InterpreterOpImpl() = default;

  // An operator that can read a model input, or write a graph output, in the
  // caller's NHWC order says so; the interpreter then hands it the caller's
  // buffer for one run, which saves a layout pass. Its arrays are written as
  // ever; null takes the buffer back.
  virtual bool ReadsNhwc(const std::string& /*input_id*/) const { return false; }
  virtual bool WritesNhwc() const { return false; }
  virtual void SetNhwcInput(const void* /*nhwc*/) {}
  virtual void SetNhwcOutput(void* /*nhwc*/) {}

  // Whether Evaluate reads the array of the model input `input_id` on a run
  // that hands it the caller's NHWC buffer where ReadsNhwc asks for it.
  virtual bool ReadsArray(const std::string& input_id) const {
    return input_id != output_id && bufs.count(input_id) != 0;
  }
  // No operator reads this one's array: where a run delivers the result
  // straight into the caller's buffer, the operator may then leave its array
  // to be filled when the interpreter hands it out.
  virtual void AllowDeferredArray() {}
  // After every run until told null, the interpreter keeps at `kept` the
  // caller's NHWC buffer of `input_id`, a model input this operator reads
  // only that way: a deferred result computed from it alone need not be
  // kept. Null comes before that copy goes away.
  virtual void SetKeptNhwcInput(const std::string& /*input_id*/, const void* /*kept*/) {}
  // The interpreter hands the array out, to be read or written at any time:
  // it must hold the last run's result now and after every later run.
  virtual void Expose() {}

  std::string output_id;
  void* output_buffer = nullptr;
  BufferMap bufs;
  ir::Shape output_shape;
  ir::DataType output_dtype = ir::DataType::UInt8;
};

// The bound operator of one record type: holds the record it was bound to,
// which must outlive it.
template <typename Op>
class InterpreterOpImpl_ : public InterpreterOpImpl {
 public:
  InterpreterOpImpl_(const Op& node, const compile::Relations& rel, BufferMap& buffers)
      : InterpreterOpImpl(node.output.id, rel, buffers), n(node) {}

 protected:
  const Op& n;
};

// The buffer of `t` in `map` as a T*; a missing id is an internal error.
template <typename T>
T* GetChecked(const ir::Tensor& t, BufferMap& map) {
  const auto it = map.find(t.id);
  RUVO_CHECK(it != map.end()) << "Could not find tensor " << t.id << " in buffer";
  return static_cast<T*>(it->second);
}

// Refuses, with std::invalid_argument, an operand whose type or shape differs
// from the output tensor of the node that produces it: the kernels index an
// operand by the shape their record gives it, while its array was sized by
// the producer.
void CheckOperand(const compile::Relations& rel, const ir::Tensor& operand);

// The constants copy their values into their array on the first run, and
// on every run once the array has been handed out: only a holder of its
// address can have changed it since.
template <typename Op>
class VecConstantImpl : public InterpreterOpImpl_<Op> {
 public:
  // Throws std::invalid_argument when the record holds fewer values than its
  // shape or values of another width than its type.
  VecConstantImpl(const Op& node, const compile::Relations& rel, BufferMap& buffers);
  void Evaluate() override;
  void Expose() override { exposed_ = true; }

 private:
  bool copied_ = false;
  bool exposed_ = false;
};

using FloatVecConstantImpl = VecConstantImpl<ir::FloatVecConstant>;
using Int8VecConstantImpl = VecConstantImpl<ir::Int8VecConstant>;
using Int32VecConstantImpl = VecConstantImpl<ir::Int32VecConstant>;

}  // namespace ruvo::execute::interpreter
