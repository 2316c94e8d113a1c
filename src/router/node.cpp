#include "router/node.h"

namespace router {

// The flags let the common case (no error, bytecode in the bounded cache) skip the mutex, so
// requests for one popular route do not all contend on it.
Error RouteScript::err() const {
  if (!hasErr_.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mu_);
  return err_;
}

void RouteScript::setErr(Error e) {
  std::lock_guard lock(mu_);
  hasErr_.store(static_cast<bool>(e), std::memory_order_release);
  err_ = std::move(e);
}

std::shared_ptr<const std::string> RouteScript::largeBytecode() const {
  if (!hasLarge_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mu_);
  return large_;
}

void RouteScript::setLargeBytecode(std::shared_ptr<const std::string> b) {
  std::lock_guard lock(mu_);
  hasLarge_.store(b != nullptr, std::memory_order_release);
  large_ = std::move(b);
}

}  // namespace router
