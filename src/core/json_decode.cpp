/*
 * Turns JSON text into a RawValue tree and supplies the error texts and plain decoders built on
 * it. parse_raw feeds the text through nlohmann's SAX reader into TreeBuilder, which writes each
 * value in place in the tree and keeps every object member, repeats included. Decoders then read
 * the tree through find, find_unique or the typed accessors. They report mismatches through the
 * throwing helpers, whose messages name the offending value via unexpected_text, float_text and
 * quoted_text.
 */
#include "core/json_decode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace mirvak::core {

// ---------------------------------------------------------------- RawValue

RawValue RawValue::boolean(bool value) { return RawValue(Data(std::in_place_type<bool>, value)); }
RawValue RawValue::signed_integer(std::int64_t value) { return RawValue(Data(std::in_place_type<std::int64_t>, value)); }
RawValue RawValue::unsigned_integer(std::uint64_t value) {
  return RawValue(Data(std::in_place_type<std::uint64_t>, value));
}
RawValue RawValue::floating(double value) { return RawValue(Data(std::in_place_type<double>, value)); }
RawValue RawValue::string(std::string value) { return RawValue(Data(std::in_place_type<std::string>, std::move(value))); }
RawValue RawValue::array(Items items) { return RawValue(Data(std::in_place_type<Items>, std::move(items))); }
RawValue RawValue::object(Members members) { return RawValue(Data(std::in_place_type<Members>, std::move(members))); }

// Walks the members from the back, so of repeated keys the last one wins, as in a parsed
// nlohmann::json.
const RawValue* RawValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& ms = members();
  for (auto it = ms.rbegin(); it != ms.rend(); ++it)
    if (it->key == key) return &it->value;
  return nullptr;
}

// Scans the whole member list even after a match, so a second occurrence anywhere throws
// duplicate_field.
const RawValue* RawValue::find_unique(std::string_view key) const {
  if (!is_object()) return nullptr;
  const RawValue* found = nullptr;
  for (const auto& m : members()) {
    if (m.key != key) continue;
    if (found) duplicate_field(key);
    found = &m.value;
  }
  return found;
}

// Object members are assigned in order, so a later repeat overwrites an earlier one; scalar
// alternatives, nullptr included, convert directly through the json constructor.
nlohmann::json RawValue::to_json() const {
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Items>) {
          auto out = nlohmann::json::array();
          for (const auto& item : v) out.push_back(item.to_json());
          return out;
        } else if constexpr (std::is_same_v<V, Members>) {
          auto out = nlohmann::json::object();
          for (const auto& m : v) out[m.key] = m.value.to_json();
          return out;
        } else {
          return v;
        }
      },
      data_);
}

// ---------------------------------------------------------------- reading the text

namespace {

// Builds the tree from the reader's events; sees every member, repeats included.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The finished tree, moved out by parse_raw once parsing succeeds.
  RawValue root;
  // A message set by a refusing callback or by the reader; an empty message falls back to a
  // generic text in parse_raw.
  std::string error;

  bool null() override { return put(RawValue()); }
  bool boolean(bool val) override { return put(RawValue::boolean(val)); }
  bool number_integer(number_integer_t val) override {
    // Non-negative integers arrive as number_unsigned, so a signed zero was written "-0":
    // like any other negative zero it is a floating-point value.
    if (val == 0) return put(RawValue::floating(-0.0));
    return put(RawValue::signed_integer(val));
  }
  bool number_unsigned(number_unsigned_t val) override { return put(RawValue::unsigned_integer(val)); }
  bool number_float(number_float_t val, const string_t&) override { return put(RawValue::floating(val)); }
  bool string(string_t& val) override { return put(RawValue::string(std::move(val))); }
  // Returning false stops the parse; sax_parse then returns false and parse_raw throws this
  // message.
  bool binary(binary_t&) override {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override { return open(RawValue::object()); }
  // Appends the member with a null placeholder; the value event that follows fills it through
  // slot(), which takes members().back().
  bool key(string_t& val) override {
    stack_.back()->members().push_back(RawMember{std::move(val), RawValue()});
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(RawValue::array()); }
  bool end_array() override { return close(); }
  // Keeps the reader's own message, which parse_raw passes on as the DecodeError text.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  // The slot the next value fills. Pointers on the stack stay valid: only the innermost open
  // container grows while it is open.
  RawValue* slot() {
    // Top-level values fill root directly; inside an array a fresh null element is appended and
    // filled.
    if (stack_.empty()) return &root;
    RawValue* top = stack_.back();
    if (top->is_array()) {
      top->items().emplace_back();
      return &top->items().back();
    }
    // Inside an object the target is the member that key() just appended.
    return &top->members().back().value;
  }
  bool put(RawValue value) {
    *slot() = std::move(value);
    return true;
  }
  bool open(RawValue container) {
    // Refuses before anything is pushed: with 128 containers already open, the 129th nested one
    // fails.
    if (stack_.size() >= kMaxJsonDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    // The container is stored in its slot first and that slot's address is pushed, so children are
    // built in place inside the tree.
    RawValue* s = slot();
    *s = std::move(container);
    stack_.push_back(s);
    return true;
  }
  bool close() {
    // The reader sends balanced start and end events, so a close always has an open container to
    // pop.
    stack_.pop_back();
    return true;
  }

  std::vector<RawValue*> stack_;
};

}  // namespace

RawValue parse_raw(std::string_view text) {
  TreeBuilder builder;
  bool ok = false;
  // Exceptions thrown during the parse are caught and their text kept, so every failure leaves as
  // DecodeError.
  try {
    ok = nlohmann::json::sax_parse(text, &builder);
  } catch (const std::exception& e) {
    builder.error = e.what();
  }
  if (!ok) throw DecodeError(builder.error.empty() ? std::string("the text is not JSON") : builder.error);
  return std::move(builder.root);
}

// ---------------------------------------------------------------- error texts

std::string float_text(double value) {
  // Only NaN compares unequal to itself.
  if (value != value) return "NaN";
  if (value == std::numeric_limits<double>::infinity()) return "inf";
  if (value == -std::numeric_limits<double>::infinity()) return "-inf";

  // Shortest round-trip digits and the decimal exponent, then the reader's layout: plain
  // decimals for magnitudes from 1e-5 up to 1e16, exponent form outside.
  char buf[64];
  // Scientific form without a precision gives the shortest round-trip digits, e.g. 1234.5 gives
  // "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  // The exponent text after 'e', such as "+03", read as 3.
  const int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  // Zeros still needed after all digits to reach the decimal point; negative when the point falls
  // inside the digits.
  const int k = kk - length;

  // Whole values: 1000 has digits "1", kk 4, k 3, giving "1000.0"; zero gives "0e+00", so kk 1, k
  // 0, "0.0".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // C1 control characters, U+0080..U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      // In UTF-8, U+0080..U+009F are 0xC2 followed by 0x80..0x9F, so the second byte is the code
      // point; both bytes are consumed. Other bytes, other multi-byte sequences included, are
      // copied unchanged.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out += '"';
  return out;
}

std::string unexpected_text(const RawValue& value) {
  switch (value.kind()) {
    case RawValue::Kind::Null:
      return "null";
    case RawValue::Kind::Bool:
      return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case RawValue::Kind::Signed:
      return fmt::format("integer `{}`", value.as_signed());
    case RawValue::Kind::Unsigned:
      return fmt::format("integer `{}`", value.as_unsigned());
    case RawValue::Kind::Float:
      return fmt::format("floating point `{}`", float_text(value.as_float()));
    case RawValue::Kind::String:
      return "string " + quoted_text(value.as_string());
    case RawValue::Kind::Array:
      return "sequence";
    case RawValue::Kind::Object:
      return "map";
  }
  return "value";
}

void invalid_type(const RawValue& value, std::string_view expected) {
  // The expected text also goes to DecodeError, so callers can read it through expected().
  throw DecodeError(fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected),
                    std::string(expected));
}

void invalid_value(const RawValue& value, std::string_view expected) {
  invalid_value(unexpected_text(value), expected);
}

void invalid_value(std::string_view unexpected, std::string_view expected) {
  throw DecodeError(fmt::format("invalid value: {}, expected {}", unexpected, expected), std::string(expected));
}

void invalid_length(std::size_t length, std::string_view expected) {
  throw DecodeError(fmt::format("invalid length {}, expected {}", length, expected), std::string(expected));
}

// Two names give "`a` or `b`", three or more give "one of `a`, `b`, `c`"; with no names the error
// carries no expected text.
void unknown_variant(std::string_view name, const std::vector<std::string_view>& names) {
  std::string expected;
  if (names.empty()) {
    throw DecodeError(fmt::format("unknown variant `{}`, there are no variants", name));
  } else if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  throw DecodeError(fmt::format("unknown variant `{}`, expected {}", name, expected), expected);
}

// Missing and duplicate field errors carry no expected text.
void missing_field(std::string_view name) { throw DecodeError(fmt::format("missing field `{}`", name)); }

void duplicate_field(std::string_view name) {
  throw DecodeError(fmt::format("duplicate field `{}`", name));
}

// ---------------------------------------------------------------- plain decoders

std::string Decoder<std::string>::decode(const RawValue& value) {
  // Only the String kind is accepted; numbers and booleans are never turned into text.
  if (!value.is_string()) invalid_type(value, "a string");
  return value.as_string();
}

bool Decoder<bool>::decode(const RawValue& value) {
  if (value.kind() != RawValue::Kind::Bool) invalid_type(value, "a boolean");
  return value.as_bool();
}

// All three number kinds are accepted; integers beyond 2^53 may round to the nearest double.
double Decoder<double>::decode(const RawValue& value) {
  switch (value.kind()) {
    case RawValue::Kind::Float:
      return value.as_float();
    case RawValue::Kind::Signed:
      return static_cast<double>(value.as_signed());
    case RawValue::Kind::Unsigned:
      return static_cast<double>(value.as_unsigned());
    default:
      // invalid_type never returns, so the switch needs no return after it.
      invalid_type(value, "f64");
  }
}

}  // namespace mirvak::core
