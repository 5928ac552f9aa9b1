#pragma once

// Decoding of JSON records from the text a caller sent (command arguments, bodies, files).
//
// A parsed nlohmann::json keeps only the last of repeated members, so records are decoded from
// a RawValue: the JSON text read once into a tree that keeps every member of every object, in
// order, repeats included. Each record is described once (member names, types, defaults) and
// decodes from a JSON object or from a JSON array of its members in declared order. The error
// texts are the conventional reader's:
//
//   invalid type: string "x", expected struct EnqueueRequest
//   invalid value: integer `-1`, expected u64
//   invalid length 1, expected struct EnqueueRequest with 6 elements
//   unknown variant `done`, expected one of `pending`, `in_flight`, `synced`, `failed`
//   missing field `method`
//   duplicate field `body`
//
// No position ("at line 1 column 9") is added: the value decoded is a member of the payload,
// and a position in the whole payload text would mean nothing to the caller.
//
// Adding a type: specialize Decoder<T> with `static T decode(const RawValue&)`, usually with a
// Record<T> or Variants<T> built once. Build a custom reader from the error helpers below
// (invalid_type, missing_field, ...) when a record has a shape of its own.
//
// Uses: the command arguments of the dispatcher and of the shell's framework commands
// (shell/call_arguments.hpp), and the argument records of each command area.

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace mirvak::core {

struct RawMember;

// A JSON value exactly as the text had it. Numbers keep the reader's three kinds: non-negative
// integers (Unsigned, up to 2^64-1), negative integers (Signed) and everything else (Float:
// fractions, exponents, integers beyond 64 bits, and -0).
class RawValue {
 public:
  using Items = std::vector<RawValue>;
  using Members = std::vector<RawMember>;
  // The alternatives in the order of Kind.
  using Data = std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Items, Members>;
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object };

  RawValue() = default;  // null
  static RawValue boolean(bool value);
  static RawValue signed_integer(std::int64_t value);
  static RawValue unsigned_integer(std::uint64_t value);
  static RawValue floating(double value);
  static RawValue string(std::string value);
  static RawValue array(Items items = {});
  static RawValue object(Members members = {});

  // The value itself, for std::visit.
  const Data& data() const { return data_; }
  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_string() const { return kind() == Kind::String; }

  // Each accessor expects its kind (std::bad_variant_access otherwise).
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Items& items() const { return std::get<Items>(data_); }
  const Members& members() const { return std::get<Members>(data_); }
  Items& items() { return std::get<Items>(data_); }
  Members& members() { return std::get<Members>(data_); }

  // The member of that key as a parsed object has it (the last of repeats), or null when this
  // is no object or has no such member.
  const RawValue* find(std::string_view key) const;
  // The member of that key, or null as find(); throws DecodeError "duplicate field `{key}`"
  // when the object has it more than once.
  const RawValue* find_unique(std::string_view key) const;

  // The value as nlohmann::json: of repeated members the last one stays.
  nlohmann::json to_json() const;

 private:
  explicit RawValue(Data data) : data_(std::move(data)) {}
  Data data_;
};

struct RawMember {
  std::string key;
  RawValue value;
};

// Objects and arrays nest at most this deep; deeper text is refused.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Reads JSON text (one value, nothing after it but white space). Throws DecodeError with the
// reader's message when the text is not JSON, or "recursion limit exceeded" when it nests
// deeper than kMaxJsonDepth.
RawValue parse_raw(std::string_view text);

// ---------------------------------------------------------------- errors

// A value that does not decode; the text is the reader's description of the mismatch.
class DecodeError : public Error {
 public:
  explicit DecodeError(std::string message, std::string expected = {})
      : Error(std::move(message)), expected_(std::move(expected)) {}
  // What the reader expected ("a boolean", "u64", "one of `a`, `b`, `c`"), for the errors that
  // name it (invalid type, value or length, unknown variant); empty for the others.
  const std::string& expected() const { return expected_; }

 private:
  std::string expected_;
};

// How the reader names a value in its messages: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string unexpected_text(const RawValue& value);
// A double as the reader writes it: the shortest text that reads back to the same value,
// always with a fraction or an exponent ("1.0", "1.5", "1e21", "1e-7").
std::string float_text(double value);
// A text in double quotes with ", \ and control characters escaped.
std::string quoted_text(std::string_view text);

// "invalid type: {unexpected}, expected {expected}"
[[noreturn]] void invalid_type(const RawValue& value, std::string_view expected);
// "invalid value: {unexpected}, expected {expected}"
[[noreturn]] void invalid_value(const RawValue& value, std::string_view expected);
[[noreturn]] void invalid_value(std::string_view unexpected, std::string_view expected);
// "invalid length {length}, expected {expected}"
[[noreturn]] void invalid_length(std::size_t length, std::string_view expected);
// "unknown variant `{name}`, expected `a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
[[noreturn]] void unknown_variant(std::string_view name, const std::vector<std::string_view>& names);
// "missing field `{name}`"
[[noreturn]] void missing_field(std::string_view name);
// "duplicate field `{name}`"
[[noreturn]] void duplicate_field(std::string_view name);

// ---------------------------------------------------------------- decoders

// Decoder<T>::decode(const RawValue&) -> T, or throws DecodeError.
template <typename T>
struct Decoder;

template <typename T>
T decode(const RawValue& value) {
  return Decoder<T>::decode(value);
}

// Parses the text and decodes it as T.
template <typename T>
T decode_text(std::string_view json_text) {
  return decode<T>(parse_raw(json_text));
}

template <>
struct Decoder<RawValue> {
  static RawValue decode(const RawValue& value) { return value; }
};

// Any JSON value; of repeated members the last one stays.
template <>
struct Decoder<nlohmann::json> {
  static nlohmann::json decode(const RawValue& value) { return value.to_json(); }
};

template <>
struct Decoder<std::string> {
  static std::string decode(const RawValue& value);
};

template <>
struct Decoder<bool> {
  static bool decode(const RawValue& value);
};

template <>
struct Decoder<double> {
  static double decode(const RawValue& value);
};

namespace detail {
template <std::integral T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// Integers: a JSON integer in T's range ("invalid value" outside it); fractions are refused.
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct Decoder<T> {
  static T decode(const RawValue& value) {
    constexpr auto name = detail::integer_name<T>();
    using Lim = std::numeric_limits<T>;
    switch (value.kind()) {
      case RawValue::Kind::Unsigned:
        if (value.as_unsigned() > static_cast<std::uint64_t>(Lim::max())) invalid_value(value, name);
        return static_cast<T>(value.as_unsigned());
      case RawValue::Kind::Signed:
        if constexpr (std::is_unsigned_v<T>) {
          if (value.as_signed() < 0) invalid_value(value, name);
        } else {
          if (value.as_signed() < static_cast<std::int64_t>(Lim::min()) ||
              value.as_signed() > static_cast<std::int64_t>(Lim::max()))
            invalid_value(value, name);
        }
        return static_cast<T>(value.as_signed());
      default:
        invalid_type(value, name);
    }
  }
};

// Null is none; anything else decodes as T.
template <typename T>
struct Decoder<std::optional<T>> {
  static std::optional<T> decode(const RawValue& value) {
    if (value.is_null()) return std::nullopt;
    return Decoder<T>::decode(value);
  }
};

template <typename T>
struct Decoder<std::vector<T>> {
  static std::vector<T> decode(const RawValue& value) {
    if (!value.is_array()) invalid_type(value, "a sequence");
    std::vector<T> out;
    out.reserve(value.items().size());
    for (const auto& item : value.items()) out.push_back(Decoder<T>::decode(item));
    return out;
  }
};

// A JSON object of names to values; of repeated names the last one stays.
template <typename T>
struct Decoder<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const RawValue& value) {
    if (!value.is_object()) invalid_type(value, "a map");
    std::map<std::string, T> out;
    for (const auto& m : value.members()) out.insert_or_assign(m.key, Decoder<T>::decode(m.value));
    return out;
  }
};

// ---------------------------------------------------------------- records

namespace detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// A record described once, member by member, in declared order:
//
//   static const Record<X> spec = Record<X>("X")
//       .field("kind", &X::kind)                 // required
//       .field("limit", &X::limit, 100)          // takes 100 when absent
//       .field("etag", &X::etag);                // std::optional: none when absent
//   return spec.decode(value);
//
// From a JSON object: members the record does not have are ignored, a member given twice is
// "duplicate field", a missing member without default "missing field" (the first in declared
// order). From a JSON array: the members in declared order; missing trailing ones take their
// defaults, else "invalid length n, expected struct X with N elements"; more elements than
// members: "invalid length n, expected fewer elements in array". Anything else: "invalid type:
// ..., expected struct X".
template <typename T>
class Record {
 public:
  using Reader = std::function<void(const RawValue&, T&)>;
  using Fallback = std::function<void(T&)>;

  explicit Record(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  std::size_t size() const { return fields_.size(); }

  // A member decoded as its type; required, unless it is a std::optional (absent: none).
  template <typename M>
  Record& field(std::string key, M T::*member) {
    Fallback fallback;
    if constexpr (detail::is_optional<M>::value) fallback = [member](T& out) { out.*member = M{}; };
    return add(std::move(key), [member](const RawValue& v, T& out) { out.*member = core::decode<M>(v); },
               std::move(fallback));
  }

  // A member that takes `fallback` when absent.
  template <typename M, typename D>
  Record& field(std::string key, M T::*member, D fallback) {
    return add(
        std::move(key), [member](const RawValue& v, T& out) { out.*member = core::decode<M>(v); },
        [member, value = M(std::move(fallback))](T& out) { out.*member = value; });
  }

  // A member with a reader of its own; required when `fallback` is empty.
  Record& add(std::string key, Reader read, Fallback fallback = {}) {
    fields_.push_back(Field{std::move(key), std::move(read), std::move(fallback)});
    return *this;
  }

  T decode(const RawValue& value) const {
    T out{};
    if (value.is_object()) {
      std::vector<bool> seen(fields_.size(), false);
      for (const auto& m : value.members()) {
        const std::size_t i = index_of(m.key);
        if (i == fields_.size()) continue;
        if (seen[i]) duplicate_field(fields_[i].key);
        seen[i] = true;
        fields_[i].read(m.value, out);
      }
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (seen[i]) continue;
        if (!fields_[i].fallback) missing_field(fields_[i].key);
        fields_[i].fallback(out);
      }
      return out;
    }
    if (value.is_array()) {
      const auto& items = value.items();
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i < items.size()) {
          fields_[i].read(items[i], out);
        } else if (fields_[i].fallback) {
          fields_[i].fallback(out);
        } else {
          invalid_length(items.size(), expected_length());
        }
      }
      if (items.size() > fields_.size()) invalid_length(items.size(), "fewer elements in array");
      return out;
    }
    invalid_type(value, "struct " + name_);
  }

 private:
  struct Field {
    std::string key;
    Reader read;
    Fallback fallback;
  };

  std::size_t index_of(std::string_view key) const {
    for (std::size_t i = 0; i < fields_.size(); ++i)
      if (fields_[i].key == key) return i;
    return fields_.size();
  }
  std::string expected_length() const {
    return "struct " + name_ + " with " + std::to_string(fields_.size()) +
           (fields_.size() == 1 ? " element" : " elements");
  }

  std::string name_;
  std::vector<Field> fields_;
};

// ---------------------------------------------------------------- enumerations

// A unit-only enumeration by its variant names: "pending", or the one-member form
// {"pending": null}. Another name is "unknown variant"; another JSON type "invalid type: ...,
// expected string or map".
template <typename E>
class Variants {
 public:
  Variants(std::initializer_list<std::pair<std::string_view, E>> variants) : variants_(variants) {
    for (const auto& v : variants_) names_.push_back(v.first);
  }

  const std::vector<std::string_view>& names() const { return names_; }

  E decode(const RawValue& value) const {
    if (value.is_string()) return lookup(value.as_string());
    if (value.is_object()) {
      if (value.members().size() != 1) invalid_value(value, "map with a single key");
      const auto& m = value.members().front();
      const E e = lookup(m.key);
      if (!m.value.is_null()) invalid_type(m.value, "unit");
      return e;
    }
    invalid_type(value, "string or map");
  }

 private:
  E lookup(std::string_view name) const {
    for (const auto& v : variants_)
      if (v.first == name) return v.second;
    unknown_variant(name, names_);
  }

  std::vector<std::pair<std::string_view, E>> variants_;
  std::vector<std::string_view> names_;
};

}  // namespace mirvak::core
