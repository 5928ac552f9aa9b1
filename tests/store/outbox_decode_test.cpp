/*
 * Checks how the JSON readers for EnqueueRequest and OutboxListArgs accept or reject input, both
 * in object form and in array form. The parameterized suites pass each Case text through
 * decode_message and compare the returned text with the expected one, where "ok" means the text
 * decoded. The value tests then call decode_text directly and check the fields it fills, including
 * the defaults for absent members. Taken together, the cases fix the reader's rules: which missing
 * member is named, how duplicate and unknown members are handled, the accepted types, the array
 * lengths, and the accepted status spellings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/json_decode.hpp"
#include "store/outbox.hpp"
#include "support/decode_message.hpp"

namespace mirvak::store {
namespace {

using core::decode_text;
using core::DecodeError;

using test::decode_message;

// One input text paired with the exact answer decode_message must give for it.
struct Case {
  const char* text;
  const char* expected;  // the reader's message, or "ok"
};

// GoogleTest calls this overload to describe a parameter, so a failing case is reported by its
// input JSON rather than by the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.text; }

// ---------------------------------------------------------------- EnqueueRequest

class EnqueueRequestDecoding : public ::testing::TestWithParam<Case> {};

// Each case is checked on the message text alone, so any change to the reader's wording breaks
// these cases just as a change in behaviour would.
TEST_P(EnqueueRequestDecoding, AnswersTheReadersMessage) {
  EXPECT_EQ(decode_message<EnqueueRequest>(GetParam().text), GetParam().expected);
}

// Some cases only pass because of the order of the checks. For {} the named member is `method`,
// because method is declared before path. In {"method":5,"method":"GET"} the type error on the
// first value is reported before the repeat is seen. {"path":"/a","body":1,"body":2} reports the
// duplicate and not the missing `method`, so missing members are checked only after the whole
// object has been read. In array form, lengths 0 and 1 name the full six elements, while length 7
// is reported as "fewer elements".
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

// In object form the members may come in any order and unknown ones such as foo are skipped. The
// method is kept exactly as written. Absent members default to a null body, empty headers and no
// restaurant_id or idempotency_key.
TEST(EnqueueRequestValues, ObjectFormTakesMembersAndDefaults) {
  auto r = decode_text<EnqueueRequest>(R"({"path":"/api/orders","method":"patch","foo":1})");
  EXPECT_EQ(r.method, "patch");  // upper-casing is the insert's business
  EXPECT_EQ(r.path, "/api/orders");
  EXPECT_TRUE(r.body.is_null());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.restaurant_id.has_value());
  EXPECT_FALSE(r.idempotency_key.has_value());

  // Both the body and the headers repeat a key here. The checks below expect the last value to
  // win: "b" ends up as 4 and "X" as "2".
  r = decode_text<EnqueueRequest>(
      R"({"method":"POST","path":"/p","body":{"b":1,"a":{"d":2,"c":3},"b":4},"headers":{"X":"1","X":"2"},
          "restaurant_id":"r-1","idempotency_key":""})");
  // nlohmann::json keeps object members in a sorted map, so dump() writes "a" before "b" whatever
  // the input order was.
  EXPECT_EQ(r.body.dump(), R"({"a":{"c":3,"d":2},"b":4})");
  EXPECT_EQ(r.headers, (std::map<std::string, std::string>{{"X", "2"}}));
  EXPECT_EQ(r.restaurant_id, "r-1");
  EXPECT_EQ(r.idempotency_key, "");  // an empty key is a key
}

// An array holding only the two required values leaves the four later positions at their defaults.
TEST(EnqueueRequestValues, ArrayFormTakesValuesInDeclaredOrder) {
  auto r = decode_text<EnqueueRequest>(R"(["GET","/a"])");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/a");
  EXPECT_TRUE(r.body.is_null());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.idempotency_key.has_value());

  // All six positions are filled, in order: method, path, body, headers, restaurant_id,
  // idempotency_key.
  r = decode_text<EnqueueRequest>(R"(["PUT","/b",[1,2],{"H":"v"},"r9","key-1"])");
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body.dump(), "[1,2]");
  EXPECT_EQ(r.headers.at("H"), "v");
  EXPECT_EQ(r.restaurant_id, "r9");
  EXPECT_EQ(r.idempotency_key, "key-1");
}

// ---------------------------------------------------------------- OutboxListArgs

class OutboxListArgsDecoding : public ::testing::TestWithParam<Case> {};

// Same message-text check as the EnqueueRequest suite, applied to the list arguments.
TEST_P(OutboxListArgsDecoding, AnswersTheReadersMessage) {
  EXPECT_EQ(decode_message<OutboxListArgs>(GetParam().text), GetParam().expected);
}

// The array form takes up to three values: status, limit, offset. [] and [null] are accepted
// because every value has a default. limit and offset must be JSON integers: 1.0 and -0 are
// refused as floating point, and 1e2 is reported as 100.0. 18446744073709551615 fits in u64, while
// one more is read as a float and refused. status accepts the four exact lower-case texts, null,
// or a one-key map whose value is null. An empty map or a two-key map is refused as not
// single-key.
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

// With no members given, the defaults are no status, limit 100 and offset 0.
TEST(OutboxListArgsValues, DefaultsAndGivenValues) {
  auto a = decode_text<OutboxListArgs>("{}");
  EXPECT_FALSE(a.status.has_value());
  EXPECT_EQ(a.limit, 100u);
  EXPECT_EQ(a.offset, 0u);

  // A limit of 0 is accepted as given rather than replaced by the default, and the unknown member
  // "extra" is ignored.
  a = decode_text<OutboxListArgs>(R"({"status":"in_flight","limit":0,"offset":7,"extra":true})");
  EXPECT_EQ(a.status, OutboxStatus::InFlight);
  EXPECT_EQ(a.limit, 0u);
  EXPECT_EQ(a.offset, 7u);

  // A short array fills only the leading positions, so offset keeps its default of 0.
  a = decode_text<OutboxListArgs>(R"(["failed",3])");
  EXPECT_EQ(a.status, OutboxStatus::Failed);
  EXPECT_EQ(a.limit, 3u);
  EXPECT_EQ(a.offset, 0u);

  // The map form {"synced":null} reads the same as the text "synced", and the largest u64 limit
  // survives unchanged.
  a = decode_text<OutboxListArgs>(R"({"status":{"synced":null},"limit":18446744073709551615})");
  EXPECT_EQ(a.status, OutboxStatus::Synced);
  EXPECT_EQ(a.limit, 18446744073709551615u);

  // Each status text must also decode on its own as a bare OutboxStatus, not only as a member of
  // OutboxListArgs.
  for (const auto& [text, status] : std::vector<std::pair<std::string, OutboxStatus>>{
           {"\"pending\"", OutboxStatus::Pending},
           {"\"in_flight\"", OutboxStatus::InFlight},
           {"\"synced\"", OutboxStatus::Synced},
           {"\"failed\"", OutboxStatus::Failed}})
    EXPECT_EQ(decode_text<OutboxStatus>(text), status) << text;
}

}  // namespace
}  // namespace mirvak::store
