// Removes the run's temporary folders when all tests of the binary have run.
#include <gtest/gtest.h>

#include "jpeg_fixture.h"

namespace {

class CleanUp : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(tarvilo::testing::test_base(), ec);
  }
};

[[maybe_unused]] ::testing::Environment* const clean_up = ::testing::AddGlobalTestEnvironment(new CleanUp);

}  // namespace
