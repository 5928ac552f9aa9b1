/*
 * Checks error chains, environment reads, whitespace trimming, UTF-8 validation and version-4
 * UUIDs against exact expected outputs.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

namespace mirvak::core {
namespace {

// with_cause makes a two-link chain and context adds a new outermost link, giving three.
// chain_text joins the links from outer to inner with ": ", while message() returns the outermost
// link alone.
TEST(ErrorChain, JoinsOutermostFirst) {
  const Error inner = Error::with_cause("failed to open sqlite at /x/mirvak.db", "unable to open");
  const Error outer = inner.context("local database init failed");
  EXPECT_EQ(outer.chain_text(),
            "local database init failed: failed to open sqlite at /x/mirvak.db: unable to open");
  EXPECT_EQ(outer.message(), "local database init failed");
  EXPECT_EQ(outer.chain().size(), 3u);
  EXPECT_STREQ(outer.what(), outer.chain_text().c_str());
  EXPECT_EQ(Error("alone").chain_text(), "alone");
  // from_errno appends the system's text for the errno value to the given message.
  EXPECT_EQ(Error::from_errno("creating log dir /x", EACCES).chain_text(),
            "creating log dir /x: Permission denied");
}

// error_text accepts any std::exception: a plain one gives its what() text, and an Error gives its
// whole chain.
TEST(ErrorChain, ErrorTextOfForeignExceptions) {
  EXPECT_EQ(error_text(std::runtime_error("boom")), "boom");
  EXPECT_EQ(error_text(Error("a").context("b")), "b: a");
}

TEST(Env, Utf8AndTrim) {
  ::setenv("MIRVAK_TEST_ENV", "\xff\xfe", 1);
  EXPECT_FALSE(env_utf8("MIRVAK_TEST_ENV").has_value());
  EXPECT_TRUE(env_raw("MIRVAK_TEST_ENV").has_value());
  ::setenv("MIRVAK_TEST_ENV", "  caf\xc3\xa9 \n", 1);
  EXPECT_EQ(trim_whitespace(*env_utf8("MIRVAK_TEST_ENV")), "caf\xc3\xa9");
  ::unsetenv("MIRVAK_TEST_ENV");
  // Once the variable is unset, even the raw read reports it absent.
  EXPECT_FALSE(env_raw("MIRVAK_TEST_ENV").has_value());

  EXPECT_EQ(trim_whitespace("\t https://a.example/ \r\n"), "https://a.example/");
  EXPECT_EQ(trim_whitespace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic space
  EXPECT_EQ(trim_whitespace("   "), "");
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // a surrogate
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x8d\x95"));
}

TEST(Uuid, CanonicalVersion4) {
  std::set<std::string> seen;
  // Each of 200 ids must be canonical, and all must be distinct; a single repeat would leave the
  // set smaller than 200.
  for (int i = 0; i < 200; ++i) {
    const auto id = uuid_v4();
    EXPECT_TRUE(is_canonical_uuid_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  // Each rejected id differs from the accepted one in one respect only: letter case, version digit
  // or variant nibble.
  EXPECT_FALSE(is_canonical_uuid_v4("6F9619FF-8B86-4011-B42D-00C04FC964FF"));  // upper case
  EXPECT_FALSE(is_canonical_uuid_v4("6f9619ff-8b86-1011-b42d-00c04fc964ff"));  // version 1
  EXPECT_FALSE(is_canonical_uuid_v4("6f9619ff-8b86-4011-c42d-00c04fc964ff"));  // variant
  EXPECT_TRUE(is_canonical_uuid_v4("6f9619ff-8b86-4011-b42d-00c04fc964ff"));
}

}  // namespace
}  // namespace mirvak::core
