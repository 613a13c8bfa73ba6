#include "sign_record.hpp"

#include <gtest/gtest.h>

namespace tarvok {
namespace {

TEST(SignRecordUpdate, TimingTextHasOneDecimal) {
  struct Case {
    std::uint64_t cloud, stamp;
    std::string_view expected;
  };
  const Case cases[] = {
      {1234, 0, "1.2"},
      {0, 0, "0.0"},
      {61000, 4000, "65.0"},
      {999, 1, "1.0"},
      {UINT64_MAX, UINT64_MAX, "36893488147419104.0"},  // no wrap-around
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign_record_timing_text(c.cloud, c.stamp), c.expected) << c.cloud << "+" << c.stamp;
  }
}

TEST(SignRecordUpdate, AbsentMembersAreLeftOutEmptyResultStays) {
  SignRecordUpdate refusal;
  refusal.id = -7;
  refusal.debug = "0.4";
  EXPECT_EQ(write_sign_record_update(refusal), R"({"id":-7,"debug":"0.4"})");

  SignRecordUpdate success{
      .id = 42, .file_size = 5'000'000'000ULL, .sha256 = "ab01", .debug = "65.0", .result = ""};
  EXPECT_EQ(write_sign_record_update(success),
            R"({"id":42,"fileSize":5000000000,"sha256":"ab01","debug":"65.0","result":""})");
}

}  // namespace
}  // namespace tarvok
