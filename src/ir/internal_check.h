#pragma once
// Checks of the compiler's and the runtime's own invariants, which no input
// may break. A failed one throws ruvo::InternalError with the text a glog
// check prints, less its file and line, so the host's process goes on and
// the message reads as before:
//   RUVO_CHECK(cond) << "message";     "Check failed: cond message"
//   RUVO_CHECK_EQ(a, b) << "message";  "Check failed: a == b (1 vs. 2) message"
//   RUVO_CHECK_NOTNULL(p)              p itself, or "'p' Must be non NULL"
//   RUVO_INTERNAL() << "message";      "message"
// The message is built only when the check fails. Refusals of host input
// are not internal errors: they use RUVO_REFUSE and RUVO_CHECK_INPUT.

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

namespace ruvo {

class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace internal_check {

// The text of a failed check. Empty (false) for a comparison that held.
class CheckMessage {
 public:
  CheckMessage();
  explicit CheckMessage(const char* head);
  CheckMessage(CheckMessage&&) noexcept;
  ~CheckMessage();

  explicit operator bool() const { return text_ != nullptr; }

  template <typename T>
  CheckMessage& operator<<(const T& value) {
    Stream() << value;
    return *this;
  }

  std::string Text() const;

 private:
  std::ostream& Stream();
  std::unique_ptr<std::ostringstream> text_;
};

// Ends a check statement: `Raise() & message` binds after every `<<`.
struct Raise {
  [[noreturn]] void operator&(const CheckMessage& message) const;
};

template <typename A, typename B>
CheckMessage ComparisonFailure(const A& a, const B& b, const char* condition) {
  CheckMessage failure("Check failed: ");
  failure << condition << " (" << a << " vs. " << b << ") ";
  return failure;
}

// The comparisons convert their operands as the written operator would,
// signed against unsigned included, as glog's do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#define RUVO_INTERNAL_COMPARISON(name, op)                           \
  template <typename A, typename B>                                  \
  CheckMessage name(const A& a, const B& b, const char* condition) { \
    if (a op b) return CheckMessage();                               \
    return ComparisonFailure(a, b, condition);                       \
  }
RUVO_INTERNAL_COMPARISON(CheckEq, ==)
RUVO_INTERNAL_COMPARISON(CheckNe, !=)
RUVO_INTERNAL_COMPARISON(CheckLt, <)
RUVO_INTERNAL_COMPARISON(CheckLe, <=)
RUVO_INTERNAL_COMPARISON(CheckGt, >)
RUVO_INTERNAL_COMPARISON(CheckGe, >=)
#undef RUVO_INTERNAL_COMPARISON
#pragma GCC diagnostic pop

template <typename T>
T CheckNotNull(T&& value, const char* text) {
  if (value == nullptr) Raise() & CheckMessage(text);
  return std::forward<T>(value);
}

}  // namespace internal_check
}  // namespace ruvo

#define RUVO_CHECK(condition)                     \
  (condition) ? (void)0                           \
              : ::ruvo::internal_check::Raise() & \
                    ::ruvo::internal_check::CheckMessage("Check failed: " #condition " ")

// The operands pass one macro further before they are written out, so a
// macro among them reads expanded, as in glog's text.
#define RUVO_INTERNAL_CHECK_OP(compare, op, a, b)                          \
  while (::ruvo::internal_check::CheckMessage ruvo_check_failure_ =        \
             ::ruvo::internal_check::compare((a), (b), #a " " #op " " #b)) \
  ::ruvo::internal_check::Raise() & ruvo_check_failure_

#define RUVO_CHECK_EQ(a, b) RUVO_INTERNAL_CHECK_OP(CheckEq, ==, a, b)
#define RUVO_CHECK_NE(a, b) RUVO_INTERNAL_CHECK_OP(CheckNe, !=, a, b)
#define RUVO_CHECK_LT(a, b) RUVO_INTERNAL_CHECK_OP(CheckLt, <, a, b)
#define RUVO_CHECK_LE(a, b) RUVO_INTERNAL_CHECK_OP(CheckLe, <=, a, b)
#define RUVO_CHECK_GT(a, b) RUVO_INTERNAL_CHECK_OP(CheckGt, >, a, b)
#define RUVO_CHECK_GE(a, b) RUVO_INTERNAL_CHECK_OP(CheckGe, >=, a, b)

#define RUVO_CHECK_NOTNULL(value) \
  ::ruvo::internal_check::CheckNotNull((value), "'" #value "' Must be non NULL")

#define RUVO_INTERNAL() ::ruvo::internal_check::Raise() & ::ruvo::internal_check::CheckMessage("")
