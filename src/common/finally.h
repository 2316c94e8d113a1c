#pragma once
// Calls fn on every way out of a scope.

template <class F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
template <class F>
Finally(F) -> Finally<F>;
