#pragma once

// Included by a test program whose every test runs with a private home: the whole process
// never sees the real home folder.

#include <gtest/gtest.h>

#include <memory>

#include "support/test_env.hpp"

namespace mirvak::test {

class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { home_ = std::make_unique<PrivateHome>(); }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<PrivateHome> home_;
};

inline const bool kHomeEnvironment = [] {
  ::testing::AddGlobalTestEnvironment(new HomeEnvironment);
  return true;
}();

}  // namespace mirvak::test
