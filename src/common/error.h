#pragma once
// Error values: cheap to copy (one shared, immutable record), carrying a text, an optional
// cause and an optional typed payload (a LuaError, for instance). A default-constructed Error
// means "no error". Wrapping keeps the cause so callers can test it by identity or by kind.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

class Error {
 public:
  Error() = default;  // no error

  explicit operator bool() const noexcept { return rec_ != nullptr; }
  // The full text; empty when there is no error.
  const std::string& text() const noexcept;
  // The wrapped cause, or no error.
  const Error& cause() const noexcept;

  // Identity: two Errors are equal when they are the same record (or both "no error").
  bool operator==(const Error& other) const noexcept { return rec_ == other.rec_; }

  static Error make(std::string text);
  // Text "<prefix>: <cause text>", keeping cause.
  static Error wrap(std::string_view prefix, Error cause);
  // An error whose text is `text` and which carries `payload` (found again by errors::as<T>).
  template <class T>
  static Error withPayload(std::string text, T payload, Error cause = {});

  // The payload of this record itself when it has type T, else null.
  template <class T>
  const T* payload() const noexcept;

 private:
  struct Record;
  std::shared_ptr<const Record> rec_;
};

struct Error::Record {
  std::string text;
  Error cause;
  std::shared_ptr<const void> payload;
  std::type_index payloadType = std::type_index(typeid(void));
};

template <class T>
Error Error::withPayload(std::string text, T payload, Error cause) {
  auto rec = std::make_shared<Record>();
  rec->text = std::move(text);
  rec->cause = std::move(cause);
  rec->payload = std::make_shared<const T>(std::move(payload));
  rec->payloadType = std::type_index(typeid(T));
  Error e;
  e.rec_ = std::move(rec);
  return e;
}

template <class T>
const T* Error::payload() const noexcept {
  if (!rec_ || !rec_->payload || rec_->payloadType != std::type_index(typeid(T))) return nullptr;
  return static_cast<const T*>(rec_->payload.get());
}

namespace errors {

inline Error New(std::string text) { return Error::make(std::move(text)); }
inline Error wrap(std::string_view prefix, Error cause) { return Error::wrap(prefix, std::move(cause)); }

// Formats a new error text, printf-style through fmt: errors::format("key {} not found", k).
template <class... Args>
Error format(fmt::format_string<Args...> f, Args&&... args) {
  return Error::make(fmt::format(f, std::forward<Args>(args)...));
}

// True when target is err itself or anywhere in its chain of causes.
bool is(const Error& err, const Error& target) noexcept;

// The first payload of type T along err's chain of causes, or null.
template <class T>
const T* as(const Error& err) noexcept {
  for (const Error* e = &err; *e; e = &e->cause()) {
    if (const T* p = e->payload<T>()) return p;
  }
  return nullptr;
}

}  // namespace errors

template <>
struct fmt::formatter<Error> : fmt::formatter<std::string_view> {
  auto format(const Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : "<nil>", ctx);
  }
};
