// Result<T>: a value or a DOS error number, returned by the host services.
// Error numbers follow DOS (2 file not found, 5 access denied, 100 read error,
// 101 write error, ...); 0 means success. Nothing here throws.
#pragma once

#include <utility>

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
  T& value() { return value_; }
  const T& value() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  Result() = default;
  T value_{};
  int error_ = 0;
};

}  // namespace qp
