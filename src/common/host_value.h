#pragma once
// HostValue: the dynamic value exchanged with Lua and used for every loosely typed structure
// (contexts, responses, form data, session values, configuration values). Its kinds stay
// distinct: callers test which kind a result has.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

class HostValue;

using Array = std::vector<HostValue>;
using IntArray = std::vector<int64_t>;
using FloatArray = std::vector<double>;
using StringArray = std::vector<std::string>;
using BoolArray = std::vector<bool>;
using Map = std::unordered_map<std::string, HostValue>;
using StringMap = std::unordered_map<std::string, std::string>;
using IntMap = std::unordered_map<std::string, int64_t>;  // integer-valued map
using IntKeyMap = std::unordered_map<int64_t, HostValue>;
using MapArray = std::vector<Map>;

// The order matches the variant's alternatives below.
enum class Kind : uint8_t {
  Nil,
  Bool,
  Int,
  Float,
  String,
  Array,
  IntArray,
  FloatArray,
  StringArray,
  BoolArray,
  Map,
  StringMap,
  IntMap,
  IntKeyMap,
  MapArray,
};

// The kind's name as %T prints it.
const char* kindName(Kind k) noexcept;

class HostValue {
 public:
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, ::Array, ::IntArray,
                               ::FloatArray, ::StringArray, ::BoolArray, ::Map, ::StringMap, ::IntMap,
                               ::IntKeyMap, ::MapArray>;

  HostValue() = default;
  HostValue(std::nullptr_t) {}                        // NOLINT
  HostValue(bool b) : v_(b) {}                        // NOLINT
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  HostValue(I i) : v_(static_cast<int64_t>(i)) {}     // NOLINT
  HostValue(double d) : v_(d) {}                      // NOLINT
  HostValue(const char* s) : v_(std::string(s)) {}    // NOLINT
  HostValue(std::string s) : v_(std::move(s)) {}      // NOLINT
  HostValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  HostValue(::Array a) : v_(std::move(a)) {}          // NOLINT
  HostValue(::IntArray a) : v_(std::move(a)) {}       // NOLINT
  HostValue(::FloatArray a) : v_(std::move(a)) {}     // NOLINT
  HostValue(::StringArray a) : v_(std::move(a)) {}    // NOLINT
  HostValue(::BoolArray a) : v_(std::move(a)) {}      // NOLINT
  HostValue(::Map m) : v_(std::move(m)) {}            // NOLINT
  HostValue(::StringMap m) : v_(std::move(m)) {}      // NOLINT
  HostValue(::IntMap m) : v_(std::move(m)) {}         // NOLINT
  HostValue(::IntKeyMap m) : v_(std::move(m)) {}      // NOLINT
  HostValue(::MapArray m) : v_(std::move(m)) {}       // NOLINT

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool isNil() const noexcept { return kind() == Kind::Nil; }

  // Typed access: is<T>() tests, get<T>() returns the content (the kind must match),
  // getIf<T>() returns a pointer or null.
  template <class T>
  bool is() const noexcept { return std::holds_alternative<T>(v_); }
  template <class T>
  T& get() { return std::get<T>(v_); }
  template <class T>
  const T& get() const { return std::get<T>(v_); }
  template <class T>
  T* getIf() noexcept { return std::get_if<T>(&v_); }
  template <class T>
  const T* getIf() const noexcept { return std::get_if<T>(&v_); }

  Variant& variant() noexcept { return v_; }
  const Variant& variant() const noexcept { return v_; }

  // Deep equality of kind and content.
  bool operator==(const HostValue& other) const { return v_ == other.v_; }

 private:
  Variant v_;
};

// The one shared, never-written empty map that stands for every absent table handed to scripts.
const Map& emptyMap() noexcept;
