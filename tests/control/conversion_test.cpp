#include "server/control/value_conversion.h"

#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace vt::server {
namespace {

using nlohmann::json;

struct IntegerCase {
  std::string json_text;
  std::optional<int> expected;
};

class IntegerConversion : public testing::TestWithParam<IntegerCase> {};

TEST_P(IntegerConversion, TruncatesTowardZeroOrFails) {
  const auto& c = GetParam();
  EXPECT_EQ(to_integer(json::parse(c.json_text)), c.expected) << c.json_text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, IntegerConversion,
    testing::Values(IntegerCase{"7", 7}, IntegerCase{"-7", -7}, IntegerCase{"7.9", 7}, IntegerCase{"-7.9", -7},
                    IntegerCase{"0.6", 0}, IntegerCase{"-1.7", -1}, IntegerCase{"-0.5", 0}, IntegerCase{"75.9", 75},
                    IntegerCase{"true", 1}, IntegerCase{"false", 0}, IntegerCase{"\"12\"", 12},
                    IntegerCase{"\" -12 \"", -12}, IntegerCase{"\"+5\"", 5}, IntegerCase{"\"\\t80\\n\"", 80},
                    IntegerCase{"\"007\"", 7}, IntegerCase{"2147483647", 2147483647},
                    IntegerCase{"-2147483648", std::numeric_limits<int>::min()},
                    IntegerCase{"2147483647.9", 2147483647}, IntegerCase{"\"2147483647\"", 2147483647},
                    IntegerCase{"\"-2147483648\"", std::numeric_limits<int>::min()},
                    // Outside 32 bits: fails instead of wrapping.
                    IntegerCase{"2147483648", std::nullopt}, IntegerCase{"-2147483649", std::nullopt},
                    IntegerCase{"2147483648.0", std::nullopt}, IntegerCase{"7.7e43", std::nullopt},
                    IntegerCase{"-7.7e43", std::nullopt}, IntegerCase{"18446744073709551615", std::nullopt},
                    IntegerCase{"\"2147483648\"", std::nullopt},
                    IntegerCase{"\"99999999999999999999999\"", std::nullopt},
                    // Not whole numbers, not numbers at all.
                    IntegerCase{"\"80.5\"", std::nullopt}, IntegerCase{"\"1e3\"", std::nullopt},
                    IntegerCase{"\"five\"", std::nullopt}, IntegerCase{"\"\"", std::nullopt},
                    IntegerCase{"\"  \"", std::nullopt}, IntegerCase{"\"-\"", std::nullopt},
                    IntegerCase{"\"1 2\"", std::nullopt}, IntegerCase{"\"0x10\"", std::nullopt},
                    IntegerCase{"\"--1\"", std::nullopt}, IntegerCase{"null", std::nullopt},
                    IntegerCase{"[]", std::nullopt}, IntegerCase{"[1]", std::nullopt},
                    IntegerCase{"{}", std::nullopt}),
    test::case_names(&IntegerCase::json_text));

struct FloatCase {
  std::string json_text;
  std::optional<double> expected;  // NaN compares as NaN
};

class FloatConversion : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatConversion, ReadsNumbersAndDecimalText) {
  const auto& c = GetParam();
  const auto result = to_float(json::parse(c.json_text));
  ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.json_text;
  if (!result) return;
  if (std::isnan(*c.expected)) {
    EXPECT_TRUE(std::isnan(*result)) << c.json_text;
  } else {
    EXPECT_EQ(*result, *c.expected) << c.json_text;
    EXPECT_EQ(std::signbit(*result), std::signbit(*c.expected)) << c.json_text;
  }
}

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Table, FloatConversion,
    testing::Values(FloatCase{"0.5", 0.5}, FloatCase{"-1.7", -1.7}, FloatCase{"3", 3.0}, FloatCase{"-0.0", -0.0},
                    FloatCase{"18446744073709551615", 18446744073709551615.0}, FloatCase{"true", 1.0},
                    FloatCase{"false", 0.0}, FloatCase{"\"0.5\"", 0.5}, FloatCase{"\" -2.5e3 \"", -2500.0},
                    FloatCase{"\"+.5\"", 0.5}, FloatCase{"\"5.\"", 5.0}, FloatCase{"\"1E-2\"", 0.01},
                    FloatCase{"\"12\"", 12.0}, FloatCase{"\"1e400\"", inf}, FloatCase{"\"-1e400\"", -inf},
                    FloatCase{"\"1e-400\"", 0.0}, FloatCase{"\"inf\"", inf}, FloatCase{"\"-Infinity\"", -inf},
                    FloatCase{"\"NaN\"", nan}, FloatCase{"\"-nan\"", nan},
                    FloatCase{"\"\"", std::nullopt}, FloatCase{"\".\"", std::nullopt},
                    FloatCase{"\"1e\"", std::nullopt}, FloatCase{"\"e5\"", std::nullopt},
                    FloatCase{"\"0x1p3\"", std::nullopt}, FloatCase{"\"nan(1)\"", std::nullopt},
                    FloatCase{"\"infinit\"", std::nullopt}, FloatCase{"\"1,5\"", std::nullopt},
                    FloatCase{"\"half\"", std::nullopt}, FloatCase{"\"1.5.2\"", std::nullopt},
                    FloatCase{"null", std::nullopt}, FloatCase{"[]", std::nullopt},
                    FloatCase{"{\"x\":1}", std::nullopt}),
    test::case_names(&FloatCase::json_text));

struct TruthCase {
  std::string json_text;
  bool expected;
};

class TruthTest : public testing::TestWithParam<TruthCase> {};

TEST_P(TruthTest, FalseOnlyForEmptyAndZero) {
  EXPECT_EQ(truth(json::parse(GetParam().json_text)), GetParam().expected) << GetParam().json_text;
}

INSTANTIATE_TEST_SUITE_P(Table, TruthTest,
                         testing::Values(TruthCase{"false", false}, TruthCase{"null", false}, TruthCase{"0", false},
                                         TruthCase{"0.0", false}, TruthCase{"-0.0", false}, TruthCase{"\"\"", false},
                                         TruthCase{"[]", false}, TruthCase{"{}", false}, TruthCase{"true", true},
                                         TruthCase{"1", true}, TruthCase{"-1", true}, TruthCase{"0.001", true},
                                         TruthCase{"\"0\"", true}, TruthCase{"\"false\"", true},
                                         TruthCase{"\" \"", true}, TruthCase{"[0]", true},
                                         TruthCase{"{\"a\":null}", true}),
    test::case_names(&TruthCase::json_text));

}  // namespace
}  // namespace vt::server
