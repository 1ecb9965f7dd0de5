/*
 * Checks the text joinOperands and fmt::format give for mixed types: one space between operands,
 * and vectors, nested ones too, in brackets without commas or quotes.
 */
#include <gtest/gtest.h>

#include "util/format.hpp"

using sentrun::joinOperands;

TEST(DefaultFormat, JoinsOperandsInTheirDefaultForm) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {joinOperands("a", "b"), "a b"},
      {joinOperands(), ""},
      {joinOperands(std::vector<int>{1000, 1001}), "[1000 1001]"},
      {joinOperands(std::vector<std::string>{"lightdm", "netdev"}), "[lightdm netdev]"},
      {joinOperands(std::vector<std::string>{}), "[]"},
      {joinOperands(true, false, 42, -7), "true false 42 -7"},
      {joinOperands(sentrun::Error{"boom"}, "x\n"), "boom x\n"},
      {joinOperands(std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]"},
      {fmt::format("group id is: {}", std::vector<long long>{4, 24}), "group id is: [4 24]"},
  };
  // The calls already ran while the table was built; EXPECT_EQ lets later rows be compared after a
  // mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}
