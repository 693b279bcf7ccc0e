// Result<T>: a value or a DOS error number, returned by the host services.
// Error numbers follow DOS (2 file not found, 5 access denied, 100 read error,
// 101 write error, ...); 0 means success. Nothing here throws.
#pragma once

#include <utility>

#include "platform/runtime.h"

namespace qp {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  static Result Error(int code) {
    Result r;
    r.error_ = code;
    return r;
  }

  bool ok() const { return error_ == 0; }
  int error() const { return error_; }
  // REQUIRES: ok(). Reading the value of an error is a programmer error; it
  // is checked in every build and ends the program through a run-time error
  // with the error number, rather than hand out a default T.
  T& value() {
    CheckOk();
    return value_;
  }
  const T& value() const {
    CheckOk();
    return value_;
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  Result() = default;
  void CheckOk() const {
    if (error_ != 0) RunError(error_);
  }
  T value_{};
  int error_ = 0;
};

}  // namespace qp
