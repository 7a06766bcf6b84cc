#pragma once
// What a refused call throws: the message of an exception of type E, for
// matching against the expected text.

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <typeinfo>
#include <utility>

#include "ir/internal_check.h"

namespace ruvo::testing {

// The message of the E that f throws; a test failure (and "") when f returns
// or throws something else.
template <typename E, typename F>
std::string RefusalOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "expected " << typeid(E).name() << ", got " << typeid(e).name() << ": "
                  << e.what();
    return "";
  }
  ADD_FAILURE() << "expected " << typeid(E).name() << ", nothing was thrown";
  return "";
}

// The message of the ruvo::InternalError, a broken invariant, that f throws.
template <typename F>
std::string InternalErrorOf(F&& f) {
  return RefusalOf<InternalError>(std::forward<F>(f));
}

}  // namespace ruvo::testing
