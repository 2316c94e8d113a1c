#pragma once
// Result<T>: a value or an Error. Operations without a value return a plain Error.
#include <cassert>
#include <optional>
#include <utility>

#include "common/error.h"

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) { assert(err_); }  // NOLINT

  bool ok() const noexcept { return !err_; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return err_; }

  T& value() & { assert(value_); return *value_; }
  const T& value() const& { assert(value_); return *value_; }
  T&& value() && { assert(value_); return std::move(*value_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*value_); }

 private:
  std::optional<T> value_;
  Error err_;
};
