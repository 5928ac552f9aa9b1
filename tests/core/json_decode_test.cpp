/*
 * Checks the JSON decoding layer: typed readers for integers, floats, strings, optionals,
 * sequences and maps, records described with Record and field, string enums described with
 * Variants, the number and quoted-string formatters used in error messages, and parse_raw, which
 * keeps every object member in order. decode_message, from test support, returns the error text a
 * decode produces, or "ok" on success; decode_text returns the decoded value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_decode.hpp"
#include "support/decode_message.hpp"

namespace mirvak::core {
namespace {

using test::decode_message;

// ---------------------------------------------------------------- the readers themselves

struct One {
  std::string name;
};
struct Pair {
  std::uint16_t port = 0;
  std::vector<std::int8_t> levels;
};
enum class Transport { Tcp, Usb };
enum class Only { A };

}  // namespace

// These specializations sit in mirvak::core itself, outside the anonymous namespace, because a
// template can only be specialized from its own namespace. Each field or variant table is a
// function static, built once on first use.
template <>
struct Decoder<One> {
  static One decode(const RawValue& v) {
    static const auto r = Record<One>("One").field("name", &One::name);
    return r.decode(v);
  }
};
template <>
struct Decoder<Pair> {
  static Pair decode(const RawValue& v) {
    // port falls back to 9100 when absent; levels has no default, so leaving it out is an error.
    static const auto r = Record<Pair>("Pair").field("port", &Pair::port, 9100).field("levels", &Pair::levels);
    return r.decode(v);
  }
};
template <>
struct Decoder<Transport> {
  static Transport decode(const RawValue& v) {
    // The error message for an unknown name lists the allowed names in this order.
    static const Variants<Transport> variants{{"tcp", Transport::Tcp}, {"usb", Transport::Usb}};
    return variants.decode(v);
  }
};
template <>
struct Decoder<Only> {
  static Only decode(const RawValue& v) {
    static const Variants<Only> variants{{"a", Only::A}};
    return variants.decode(v);
  }
};

namespace {

TEST(Readers, TypedMessages) {
  // Range errors name the target type in short form, such as u16, i8 or i64. 9223372036854775808
  // is one past the i64 maximum and fails, while the i64 minimum passes.
  EXPECT_EQ(decode_message<std::uint16_t>("70000"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(decode_message<std::uint16_t>("65535"), "ok");
  EXPECT_EQ(decode_message<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(decode_message<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(decode_message<std::int8_t>("-128"), "ok");
  EXPECT_EQ(decode_message<std::int8_t>("128"), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(decode_message<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(decode_message<std::int64_t>("-9223372036854775808"), "ok");
  EXPECT_EQ(decode_message<std::int64_t>("[]"), "invalid type: sequence, expected i64");
  // There is no coercion: 1 is not a boolean, and a quoted number is not a number.
  EXPECT_EQ(decode_message<bool>("1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(decode_message<bool>(R"("true")"), R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(decode_message<double>(R"("1")"), R"(invalid type: string "1", expected f64)");
  // null decodes to an empty optional, while any other value must match the inner type.
  EXPECT_EQ(decode_message<std::optional<std::string>>("null"), "ok");
  EXPECT_EQ(decode_message<std::optional<std::string>>("{}"), "invalid type: map, expected a string");
  EXPECT_EQ(decode_message<std::vector<std::string>>(R"("a")"), R"(invalid type: string "a", expected a sequence)");
  EXPECT_EQ(decode_message<std::vector<std::string>>(R"(["a",2])"), "invalid type: integer `2`, expected a string");
  using StringMap = std::map<std::string, std::string>;
  EXPECT_EQ(decode_message<StringMap>("[]"), "invalid type: sequence, expected a map");
  EXPECT_EQ(decode_message<nlohmann::json>("null"), "ok");

  EXPECT_EQ(decode_text<std::int64_t>("-42"), -42);
  EXPECT_EQ(decode_text<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(decode_text<double>("3"), 3.0);
}

TEST(Readers, RecordShapes) {
  // the singular element count, and a record whose every member has a default
  EXPECT_EQ(decode_message<One>("[]"), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(decode_message<One>(R"(["x","y"])"), "invalid length 2, expected fewer elements in array");
  // Records refuse repeated keys, unlike parse_raw, which keeps them.
  EXPECT_EQ(decode_message<One>(R"({"name":"a","name":"a"})"), "duplicate field `name`");
  EXPECT_EQ(decode_message<Pair>(R"({"levels":[1,-200]})"), "invalid value: integer `-200`, expected i8");
  EXPECT_EQ(decode_message<Pair>(R"({"port":70000,"levels":[]})"), "invalid value: integer `70000`, expected u16");
  // A default on port does not excuse the missing levels. The decoded p below shows 9100 filled
  // in.
  EXPECT_EQ(decode_message<Pair>(R"({})"), "missing field `levels`");
  const auto p = decode_text<Pair>(R"({"levels":[1,-2]})");
  EXPECT_EQ(p.port, 9100);
  EXPECT_EQ(p.levels, (std::vector<std::int8_t>{1, -2}));

  // nested records see their own repeats
  EXPECT_EQ(decode_message<std::vector<One>>(R"([{"name":"a"},{"name":"b","name":"c"}])"), "duplicate field `name`");
  EXPECT_EQ(decode_message<std::vector<One>>(R"([{"name":"a"},{}])"), "missing field `name`");
}

TEST(Readers, VariantLists) {
  // The message lists every allowed name, and a non-string value gets the "string or map" type
  // error instead.
  EXPECT_EQ(decode_message<Transport>(R"("serial")"), "unknown variant `serial`, expected `tcp` or `usb`");
  EXPECT_EQ(decode_message<Only>(R"("b")"), "unknown variant `b`, expected `a`");
  EXPECT_EQ(decode_message<Transport>("true"), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(decode_text<Transport>(R"("usb")"), Transport::Usb);
}

TEST(Readers, TextsAsTheReaderWritesThem) {
  // float_text always shows a fraction or an exponent. It writes plain decimals from 1e-5 up to
  // 1e15 and exponent form outside that range, with no plus sign and no padding.
  EXPECT_EQ(float_text(1.5), "1.5");
  EXPECT_EQ(float_text(1.0), "1.0");
  EXPECT_EQ(float_text(-0.0), "-0.0");
  EXPECT_EQ(float_text(100.0), "100.0");
  EXPECT_EQ(float_text(0.001), "0.001");
  EXPECT_EQ(float_text(0.0001), "0.0001");
  EXPECT_EQ(float_text(1e-5), "0.00001");
  EXPECT_EQ(float_text(1e-6), "1e-6");
  EXPECT_EQ(float_text(1.25e-7), "1.25e-7");
  EXPECT_EQ(float_text(1e15), "1000000000000000.0");
  EXPECT_EQ(float_text(1e16), "1e16");
  EXPECT_EQ(float_text(123456.789), "123456.789");
  EXPECT_EQ(float_text(-2.5e300), "-2.5e300");

  EXPECT_EQ(quoted_text("x"), "\"x\"");
  EXPECT_EQ(quoted_text("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoted_text("l1\nl2\t\r"), R"("l1\nl2\t\r")");
  EXPECT_EQ(quoted_text(std::string("\x01\x7f", 2)), R"("\u{1}\u{7f}")");
  EXPECT_EQ(quoted_text("caf\xc3\xa9 'q'"), "\"caf\xc3\xa9 'q'\"");
  // Error messages quote strings with quoted_text, so the tab reappears escaped.
  EXPECT_EQ(decode_message<std::uint8_t>(R"("tab\there")"), R"(invalid type: string "tab\there", expected u8)");
}

TEST(RawText, KeepsEveryMemberInOrder) {
  // Duplicate keys stay as separate members in order. find returns the last match, and to_json
  // keeps one "a" holding the last value.
  const auto v = parse_raw(R"({"a":1,"b":[true,null,-3,2.5,"s"],"a":2})");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].key, "a");
  EXPECT_EQ(v.members()[2].key, "a");
  EXPECT_EQ(v.find("a")->as_unsigned(), 2u);  // a lookup by key sees the last
  EXPECT_EQ(v.find("zzz"), nullptr);
  const auto& b = v.find("b")->items();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].kind(), RawValue::Kind::Bool);
  EXPECT_EQ(b[1].kind(), RawValue::Kind::Null);
  EXPECT_EQ(b[2].kind(), RawValue::Kind::Signed);
  EXPECT_EQ(b[3].kind(), RawValue::Kind::Float);
  EXPECT_EQ(b[4].as_string(), "s");
  EXPECT_EQ(v.to_json().dump(), R"({"a":2,"b":[true,null,-3,2.5,"s"]})");
  // find on a non-object returns null instead of throwing.
  EXPECT_EQ(parse_raw("[1]").find("a"), nullptr);
}

TEST(RawText, RefusesWhatIsNotOneJsonValue) {
  // Anything other than exactly one complete value is refused, including trailing content and a
  // trailing comma.
  EXPECT_THROW(parse_raw(""), DecodeError);
  EXPECT_THROW(parse_raw("{"), DecodeError);
  EXPECT_THROW(parse_raw("{} {}"), DecodeError);
  EXPECT_THROW(parse_raw("[1,]"), DecodeError);
  EXPECT_THROW(parse_raw("\"\xff\""), DecodeError);

  // nested(n) gives n opening brackets followed by n closing ones. A depth of kMaxJsonDepth
  // parses; one more fails with the recursion-limit error.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_raw(nested(kMaxJsonDepth)));
  try {
    parse_raw(nested(kMaxJsonDepth + 1));
    ADD_FAILURE() << "too deep a text was read";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.chain_text(), "recursion limit exceeded");
  }
  // Whitespace is allowed around tokens and around the whole value.
  EXPECT_NO_THROW(parse_raw(" \n{\"a\" : [ 1 , 2 ]}\t"));
}

}  // namespace
}  // namespace mirvak::core
