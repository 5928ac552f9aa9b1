/*
 * Checks the JSON readers for command arguments, matching each error message word for word.
 * decode_text<T> turns text into a T or throws DecodeError, and decode_message reduces that to the
 * error text or "ok". The parameterised suites fix the message for each rule of EnqueueRequest and
 * OutboxListArgs, and the value tests check defaults and what lands in each field. Decoder
 * specialisations for small local types use Record and Variants directly to reach wordings the
 * real types never produce. The RawText tests check that parse_raw keeps repeated members in order
 * and rejects anything that is not exactly one JSON value.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "commands/args.hpp"
#include "commands/outbox_commands.hpp"

namespace mirvak::commands {
namespace {

using store::OutboxStatus;

// The reader's message for the text, or "ok" when it decodes.
template <typename T>
std::string decode_message(const std::string& text) {
  // The decoded value is thrown away; only whether decoding throws matters here.
  try {
    (void)decode_text<T>(text);
    return "ok";
  } catch (const DecodeError& e) {
    // Only DecodeError is caught, so any other exception escapes and fails the test as an uncaught
    // exception rather than turning into a message.
    return e.chain_text();
  }
}

// One input text with its expected outcome, shared by both parameterised suites.
struct Case {
  const char* text;
  const char* expected;  // the reader's message, or "ok"
};

// gtest finds this through argument-dependent lookup and prints the input text for a failing case
// instead of the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

// ---------------------------------------------------------------- EnqueueRequest

class EnqueueRequestDecoding : public ::testing::TestWithParam<Case> {};

// Each case decodes as an EnqueueRequest and compares the whole message, so any change in wording
// fails here.
TEST_P(EnqueueRequestDecoding, AnswersTheReadersMessage) {
  EXPECT_EQ(decode_message<store::EnqueueRequest>(GetParam().text), GetParam().expected);
}

// These cases fix the order of the checks. {"method":5,"method":"GET"} reports the bad type of the
// first method, but {"method":"GET","method":5} reports the duplicate, so a repeat is caught when
// its key is reached, before its value is read. In the array form, length 0 or 1 names the full
// count of 6, while 7 asks for fewer elements.
INSTANTIATE_TEST_SUITE_P(
    Rules, EnqueueRequestDecoding,
    ::testing::Values(
        // not a record
        Case{R"("x")", R"(invalid type: string "x", expected struct EnqueueRequest)"},
        Case{R"(null)", "invalid type: null, expected struct EnqueueRequest"},
        Case{R"(5)", "invalid type: integer `5`, expected struct EnqueueRequest"},
        Case{R"(-5)", "invalid type: integer `-5`, expected struct EnqueueRequest"},
        Case{R"(2.5)", "invalid type: floating point `2.5`, expected struct EnqueueRequest"},
        Case{R"(true)", "invalid type: boolean `true`, expected struct EnqueueRequest"},
        // missing members: the first in declared order is named
        Case{R"({})", "missing field `method`"},
        Case{R"({"path":"/a"})", "missing field `method`"},
        Case{R"({"method":"POST"})", "missing field `path`"},
        // repeated members, also when both values are valid
        Case{R"({"method":"POST","path":"/a","body":1,"body":2})", "duplicate field `body`"},
        Case{R"({"method":"POST","method":"GET","path":"/a"})", "duplicate field `method`"},
        Case{R"({"method":"POST","path":"/a","headers":{},"headers":{}})", "duplicate field `headers`"},
        Case{R"({"method":"POST","path":"/a","idempotency_key":null,"idempotency_key":"k"})",
             "duplicate field `idempotency_key`"},
        // members are read in order: the first fault met is the one reported
        Case{R"({"method":5,"method":"GET","path":"/a"})", "invalid type: integer `5`, expected a string"},
        Case{R"({"method":"GET","method":5})", "duplicate field `method`"},
        Case{R"({"path":"/a","body":1,"body":2})", "duplicate field `body`"},
        // member types
        Case{R"({"method":null,"path":"/a"})", "invalid type: null, expected a string"},
        Case{R"({"method":{},"path":"/a"})", "invalid type: map, expected a string"},
        Case{R"({"method":[],"path":"/a"})", "invalid type: sequence, expected a string"},
        Case{R"({"method":false,"path":"/a"})", "invalid type: boolean `false`, expected a string"},
        Case{R"({"method":"POST","path":"/a","headers":{"X-A":1}})", "invalid type: integer `1`, expected a string"},
        Case{R"({"method":"POST","path":"/a","headers":[]})", "invalid type: sequence, expected a map"},
        Case{R"({"method":"POST","path":"/a","headers":null})", "invalid type: null, expected a map"},
        Case{R"({"method":"POST","path":"/a","restaurant_id":7})", "invalid type: integer `7`, expected a string"},
        Case{R"({"method":"POST","path":"/a","idempotency_key":1.5})",
             "invalid type: floating point `1.5`, expected a string"},
        Case{R"({"method":"a\"b\\c\n","path":1})", "invalid type: integer `1`, expected a string"},
        Case{R"({"method":"POST","path":"q\"\n"} )", "ok"},
        // the array form: two to six values in declared order
        Case{R"([])", "invalid length 0, expected struct EnqueueRequest with 6 elements"},
        Case{R"(["POST"])", "invalid length 1, expected struct EnqueueRequest with 6 elements"},
        Case{R"(["POST","/a"])", "ok"},
        Case{R"(["POST","/a",{"x":1},{"H":"v"},"r1","k1"])", "ok"},
        Case{R"(["POST","/a",null,{},null,null,"extra"])",
             "invalid length 7, expected fewer elements in array"},
        Case{R"(["POST",1])", "invalid type: integer `1`, expected a string"},
        Case{R"([["POST"],"/a"])", "invalid type: sequence, expected a string"},
        // unknown members are ignored, even when repeated or of any type
        Case{R"({"method":"POST","path":"/a","foo":1,"foo":[1,{"x":2}],"Method":5})", "ok"},
        // body is any JSON value; its own repeats are not record members
        Case{R"({"method":"POST","path":"/a","body":{"a":1,"a":2}})", "ok"},
        // optional members take null as none
        Case{R"({"method":"POST","path":"/a","restaurant_id":null,"idempotency_key":null})", "ok"}));

// Members may come in any order, the unknown "foo" is skipped, and members not given take their
// defaults: a null body, empty headers and no optional values.
TEST(EnqueueRequestValues, ObjectFormTakesMembersAndDefaults) {
  auto r = decode_text<store::EnqueueRequest>(R"({"path":"/api/orders","method":"patch","foo":1})");
  EXPECT_EQ(r.method, "patch");  // upper-casing is the insert's business
  EXPECT_EQ(r.path, "/api/orders");
  EXPECT_TRUE(r.body.is_null());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.restaurant_id.has_value());
  EXPECT_FALSE(r.idempotency_key.has_value());

  // Repeats inside body and headers are values, not record members, so neither is reported as a
  // duplicate. Body keeps the last "b" (4) and is dumped with sorted keys, and headers keep the
  // last "X" ("2").
  r = decode_text<store::EnqueueRequest>(
      R"({"method":"POST","path":"/p","body":{"b":1,"a":{"d":2,"c":3},"b":4},"headers":{"X":"1","X":"2"},
          "restaurant_id":"r-1","idempotency_key":""})");
  EXPECT_EQ(r.body.dump(), R"({"a":{"c":3,"d":2},"b":4})");
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"X", "2"}}));
  EXPECT_EQ(r.restaurant_id, "r-1");
  EXPECT_EQ(r.idempotency_key, "");  // an empty key is a key
}

// Positions 0 to 5 map to method, path, body, headers, restaurant_id and idempotency_key. Trailing
// positions left out take the same defaults as in the object form.
TEST(EnqueueRequestValues, ArrayFormTakesValuesInDeclaredOrder) {
  auto r = decode_text<store::EnqueueRequest>(R"(["GET","/a"])");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/a");
  EXPECT_TRUE(r.body.is_null());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.idempotency_key.has_value());

  // Position 2 is the body and may be any JSON value, here an array.
  r = decode_text<store::EnqueueRequest>(R"(["PUT","/b",[1,2],{"H":"v"},"r9","key-1"])");
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body.dump(), "[1,2]");
  EXPECT_EQ(r.headers.at("H"), "v");
  EXPECT_EQ(r.restaurant_id, "r9");
  EXPECT_EQ(r.idempotency_key, "key-1");
}

// ---------------------------------------------------------------- OutboxListArgs

class OutboxListArgsDecoding : public ::testing::TestWithParam<Case> {};

// Same check as the EnqueueRequest suite, applied to the outbox listing arguments.
TEST_P(OutboxListArgsDecoding, AnswersTheReadersMessage) {
  EXPECT_EQ(decode_message<store::OutboxListArgs>(GetParam().text), GetParam().expected);
}

// Every member is optional, so {} and [] both decode. limit and offset are u64: a negative integer
// is an invalid value, and any number written as a float, even 1.0, -0 or 1e2, is an invalid type.
// 18446744073709551616 is one past the u64 maximum, is read as a float and is shown as
// 1.8446744073709552e19. status takes a bare text or a map with one key whose value must be null,
// which is the "unit".
INSTANTIATE_TEST_SUITE_P(
    Rules, OutboxListArgsDecoding,
    ::testing::Values(
        Case{R"({})", "ok"}, Case{R"([])", "ok"}, Case{R"(["pending",5,2])", "ok"},
        Case{R"([null])", "ok"},
        Case{R"(["pending",5,2,1])", "invalid length 4, expected fewer elements in array"},
        Case{R"(null)", "invalid type: null, expected struct OutboxListArgs"},
        Case{R"("all")", R"(invalid type: string "all", expected struct OutboxListArgs)"},
        // limit and offset: non-negative integers, no upper bound but the type's
        Case{R"({"limit":-1})", "invalid value: integer `-1`, expected u64"},
        Case{R"({"offset":-9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u64"},
        Case{R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
        Case{R"({"limit":1.0})", "invalid type: floating point `1.0`, expected u64"},
        Case{R"({"limit":1e2})", "invalid type: floating point `100.0`, expected u64"},
        Case{R"({"limit":-0})", "invalid type: floating point `-0.0`, expected u64"},
        Case{R"({"limit":"5"})", R"(invalid type: string "5", expected u64)"},
        Case{R"({"limit":null})", "invalid type: null, expected u64"},
        Case{R"({"limit":18446744073709551615})", "ok"},
        Case{R"({"offset":18446744073709551616})",
             "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        Case{R"([null,-1])", "invalid value: integer `-1`, expected u64"},
        Case{R"({"limit":1,"limit":2})", "duplicate field `limit`"},
        Case{R"({"status":"synced","offset":0,"status":"failed"})", "duplicate field `status`"},
        // status: one of the four texts, or null for none
        Case{R"({"status":"done"})", "unknown variant `done`, expected one of `pending`, `in_flight`, `synced`, `failed`"},
        Case{R"({"status":"Pending"})", "unknown variant `Pending`, expected one of `pending`, `in_flight`, `synced`, `failed`"},
        Case{R"({"status":""})", "unknown variant ``, expected one of `pending`, `in_flight`, `synced`, `failed`"},
        Case{R"({"status":null})", "ok"}, Case{R"({"status":"in_flight"})", "ok"},
        Case{R"({"status":5})", "invalid type: integer `5`, expected string or map"},
        Case{R"({"status":["pending"]})", "invalid type: sequence, expected string or map"},
        Case{R"({"status":{"synced":null}})", "ok"},
        Case{R"({"status":{}})", "invalid value: map, expected map with a single key"},
        Case{R"({"status":{"synced":null,"failed":null}})", "invalid value: map, expected map with a single key"},
        Case{R"({"status":{"done":null}})", "unknown variant `done`, expected one of `pending`, `in_flight`, `synced`, `failed`"},
        Case{R"({"status":{"synced":1}})", "invalid type: integer `1`, expected unit"}));

// With nothing given, limit is 100, offset is 0 and status is none; a limit of 0 is accepted as
// written.
TEST(OutboxListArgsValues, DefaultsAndGivenValues) {
  auto a = decode_text<store::OutboxListArgs>("{}");
  EXPECT_FALSE(a.status.has_value());
  EXPECT_EQ(a.limit, 100u);
  EXPECT_EQ(a.offset, 0u);

  a = decode_text<store::OutboxListArgs>(R"({"status":"in_flight","limit":0,"offset":7,"extra":true})");
  EXPECT_EQ(a.status, OutboxStatus::InFlight);
  EXPECT_EQ(a.limit, 0u);
  EXPECT_EQ(a.offset, 7u);

  // The array form fills status and then limit, and the missing third value leaves offset at 0.
  a = decode_text<store::OutboxListArgs>(R"(["failed",3])");
  EXPECT_EQ(a.status, OutboxStatus::Failed);
  EXPECT_EQ(a.limit, 3u);
  EXPECT_EQ(a.offset, 0u);

  a = decode_text<store::OutboxListArgs>(R"({"status":{"synced":null},"limit":18446744073709551615})");
  EXPECT_EQ(a.status, OutboxStatus::Synced);
  EXPECT_EQ(a.limit, 18446744073709551615u);

  // Each of the four status texts decodes on its own to its enum value.
  for (const auto& [text, status] : std::vector<std::pair<std::string, OutboxStatus>>{
           {"\"pending\"", OutboxStatus::Pending},
           {"\"in_flight\"", OutboxStatus::InFlight},
           {"\"synced\"", OutboxStatus::Synced},
           {"\"failed\"", OutboxStatus::Failed}})
    EXPECT_EQ(decode_text<OutboxStatus>(text), status) << text;
}

// ---------------------------------------------------------------- the readers themselves

struct One {
  // A record with exactly one required member, used to reach the singular "1 element" wording.
  std::string name;
};
// port has a default and levels does not, so an empty object reports only levels as missing.
struct Pair {
  std::uint16_t port = 0;
  std::vector<std::int8_t> levels;
};
// Two variants give the "`tcp` or `usb`" wording in unknown-variant messages.
enum class Transport { Tcp, Usb };
// A single variant gives the bare "expected `a`" wording.
enum class Only { A };

}  // namespace

// Explicit specialisations must sit in the namespace that declares Decoder, so the anonymous
// namespace is closed around them.
template <>
struct Decoder<One> {
  static One decode(const RawValue& v) {
    // Built once on the first call and reused afterwards. The order of the field calls sets the
    // positions in the array form.
    static const auto r = Record<One>("One").field("name", &One::name);
    return r.decode(v);
  }
};
template <>
struct Decoder<Pair> {
  static Pair decode(const RawValue& v) {
    // The third argument, 9100, is port's value when the member is absent; levels is given no
    // default, so it is required.
    static const auto r = Record<Pair>("Pair").field("port", &Pair::port, 9100).field("levels", &Pair::levels);
    return r.decode(v);
  }
};
template <>
struct Decoder<Transport> {
  static Transport decode(const RawValue& v) {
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
  // 70000 is above the u16 maximum of 65535, so it is an invalid value; the next line shows 65535
  // itself is accepted.
  EXPECT_EQ(decode_message<std::uint16_t>("70000"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(decode_message<std::uint16_t>("65535"), "ok");
  EXPECT_EQ(decode_message<std::uint32_t>("-1"), "invalid value: integer `-1`, expected u32");
  // The i8 range is -128 to 127, so -129 and 128 fail while -128 passes.
  EXPECT_EQ(decode_message<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8");
  EXPECT_EQ(decode_message<std::int8_t>("-128"), "ok");
  EXPECT_EQ(decode_message<std::int8_t>("128"), "invalid value: integer `128`, expected i8");
  EXPECT_EQ(decode_message<std::int64_t>("9223372036854775808"),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(decode_message<std::int64_t>("-9223372036854775808"), "ok");
  EXPECT_EQ(decode_message<std::int64_t>("[]"), "invalid type: sequence, expected i64");
  // A boolean accepts neither 1 nor the text "true".
  EXPECT_EQ(decode_message<bool>("1"), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(decode_message<bool>(R"("true")"), R"(invalid type: string "true", expected a boolean)");
  EXPECT_EQ(decode_message<double>(R"("1")"), R"(invalid type: string "1", expected f64)");
  // An optional takes null as none, but any other value must still decode as the inner type.
  EXPECT_EQ(decode_message<std::optional<std::string>>("null"), "ok");
  EXPECT_EQ(decode_message<std::optional<std::string>>("{}"), "invalid type: map, expected a string");
  EXPECT_EQ(decode_message<std::vector<std::string>>(R"("a")"), R"(invalid type: string "a", expected a sequence)");
  EXPECT_EQ(decode_message<std::vector<std::string>>(R"(["a",2])"), "invalid type: integer `2`, expected a string");
  using StringMap = std::map<std::string, std::string>;
  EXPECT_EQ(decode_message<StringMap>("[]"), "invalid type: sequence, expected a map");
  EXPECT_EQ(decode_message<nlohmann::json>("null"), "ok");

  // Successful decodes: an integer literal such as 3 is accepted where a double is expected.
  EXPECT_EQ(decode_text<std::int64_t>("-42"), -42);
  EXPECT_EQ(decode_text<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(decode_text<double>("3"), 3.0);
}

TEST(Readers, RecordShapes) {
  // the singular element count, and a record whose every member has a default
  EXPECT_EQ(decode_message<One>("[]"), "invalid length 0, expected struct One with 1 element");
  EXPECT_EQ(decode_message<One>(R"(["x","y"])"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(decode_message<One>(R"({"name":"a","name":"a"})"), "duplicate field `name`");
  // -200 is below the i8 minimum; the error from inside the list inside the record comes out
  // unchanged.
  EXPECT_EQ(decode_message<Pair>(R"({"levels":[1,-200]})"), "invalid value: integer `-200`, expected i8");
  EXPECT_EQ(decode_message<Pair>(R"({"port":70000,"levels":[]})"), "invalid value: integer `70000`, expected u16");
  EXPECT_EQ(decode_message<Pair>(R"({})"), "missing field `levels`");
  // port falls back to 9100 because only levels is given.
  const auto p = decode_text<Pair>(R"({"levels":[1,-2]})");
  EXPECT_EQ(p.port, 9100);
  EXPECT_EQ(p.levels, (std::vector<std::int8_t>{1, -2}));

  // nested records see their own repeats
  EXPECT_EQ(decode_message<std::vector<One>>(R"([{"name":"a"},{"name":"b","name":"c"}])"), "duplicate field `name`");
  // Each element of the list is a record that runs its own missing-member check.
  EXPECT_EQ(decode_message<std::vector<One>>(R"([{"name":"a"},{}])"), "missing field `name`");
}

TEST(Readers, VariantLists) {
  // The expected list is written from the variant names in their declared order.
  EXPECT_EQ(decode_message<Transport>(R"("serial")"), "unknown variant `serial`, expected `tcp` or `usb`");
  EXPECT_EQ(decode_message<Only>(R"("b")"), "unknown variant `b`, expected `a`");
  // A boolean is neither of the two accepted shapes, a text or a one-key map.
  EXPECT_EQ(decode_message<Transport>("true"), "invalid type: boolean `true`, expected string or map");
  EXPECT_EQ(decode_text<Transport>(R"("usb")"), Transport::Usb);
}

TEST(Readers, TextsAsTheReaderWritesThem) {
  // Whole numbers keep a trailing ".0". Plain decimals are used from 1e-5 up to 1e15, and exponent
  // form is used at 1e-6 and below and at 1e16 and above, for example 1e15 gives
  // "1000000000000000.0" and 1e16 gives "1e16".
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

  // Quotes and backslashes are escaped, and \n, \t and \r use their short forms.
  EXPECT_EQ(quoted_text("x"), "\"x\"");
  EXPECT_EQ(quoted_text("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quoted_text("l1\nl2\t\r"), R"("l1\nl2\t\r")");
  EXPECT_EQ(quoted_text(std::string("\x01\x7f", 2)), R"("\u{1}\u{7f}")");
  // UTF-8 text and single quotes pass through unescaped.
  EXPECT_EQ(quoted_text("caf\xc3\xa9 'q'"), "\"caf\xc3\xa9 'q'\"");
  // Strings in error messages are written with the same quoting, so the tab appears as \t.
  EXPECT_EQ(decode_message<std::uint8_t>(R"("tab\there")"), R"(invalid type: string "tab\there", expected u8)");
}

TEST(RawText, KeepsEveryMemberInOrder) {
  // The repeated key "a" is kept as two separate members, which gives three members in all.
  const auto v = parse_raw(R"({"a":1,"b":[true,null,-3,2.5,"s"],"a":2})");
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].key, "a");
  EXPECT_EQ(v.members()[2].key, "a");
  // A lookup by key finds the later "a", whose value is 2.
  EXPECT_EQ(v.find("a")->as_unsigned(), 2u);  // a lookup by key sees the last
  EXPECT_EQ(v.find("zzz"), nullptr);
  const auto& b = v.find("b")->items();
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0].kind(), RawValue::Kind::Bool);
  EXPECT_EQ(b[1].kind(), RawValue::Kind::Null);
  EXPECT_EQ(b[2].kind(), RawValue::Kind::Signed);
  EXPECT_EQ(b[3].kind(), RawValue::Kind::Float);
  EXPECT_EQ(b[4].as_string(), "s");
  // Converting to JSON keeps only the last value of a repeated key.
  EXPECT_EQ(v.to_json().dump(), R"({"a":2,"b":[true,null,-3,2.5,"s"]})");
  // Looking up a key in an array gives nullptr rather than throwing.
  EXPECT_EQ(parse_raw("[1]").find("a"), nullptr);
}

TEST(RawText, RefusesWhatIsNotOneJsonValue) {
  // Empty text, an unclosed object, two values, a trailing comma and a lone 0xff byte, which is
  // never valid UTF-8, are all rejected.
  EXPECT_THROW(parse_raw(""), DecodeError);
  EXPECT_THROW(parse_raw("{"), DecodeError);
  EXPECT_THROW(parse_raw("{} {}"), DecodeError);
  EXPECT_THROW(parse_raw("[1,]"), DecodeError);
  EXPECT_THROW(parse_raw("\"\xff\""), DecodeError);

  // nested(3) is "[[[]]]". Exactly kMaxJsonDepth levels are read, and one level more gives
  // "recursion limit exceeded".
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_NO_THROW(parse_raw(nested(kMaxJsonDepth)));
  try {
    parse_raw(nested(kMaxJsonDepth + 1));
    ADD_FAILURE() << "too deep a text was read";
  } catch (const DecodeError& e) {
    EXPECT_EQ(e.chain_text(), "recursion limit exceeded");
  }
  // Whitespace before, inside and after the value is skipped.
  EXPECT_NO_THROW(parse_raw(" \n{\"a\" : [ 1 , 2 ]}\t"));
}

}  // namespace
}  // namespace mirvak::commands
