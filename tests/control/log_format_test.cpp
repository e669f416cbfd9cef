#include "server/control/log_format.h"

#include "tests/support/case_name.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <regex>
#include <string>

namespace vt::server {
namespace {

struct DoubleCase {
  double value;
  std::string text;
};

class FormatDouble : public testing::TestWithParam<DoubleCase> {};

TEST_P(FormatDouble, ShortestTextThatReadsBack) {
  EXPECT_EQ(format_double(GetParam().value), GetParam().text);
  if (std::isfinite(GetParam().value)) {
    EXPECT_EQ(std::strtod(GetParam().text.c_str(), nullptr), GetParam().value);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormatDouble,
    testing::Values(DoubleCase{1.0, "1.0"}, DoubleCase{0.8, "0.8"}, DoubleCase{0.5, "0.5"}, DoubleCase{-0.0, "-0.0"},
                    DoubleCase{0.0, "0.0"}, DoubleCase{75.0, "75.0"}, DoubleCase{0.1 + 0.2, "0.30000000000000004"},
                    DoubleCase{1.0 / 3.0, "0.3333333333333333"}, DoubleCase{123.456, "123.456"},
                    DoubleCase{-2.5, "-2.5"}, DoubleCase{0.0001, "0.0001"}, DoubleCase{0.00001, "1e-05"},
                    DoubleCase{0.000123, "0.000123"}, DoubleCase{1.5e-7, "1.5e-07"},
                    DoubleCase{1234567890123456.0, "1234567890123456.0"}, DoubleCase{1e16, "1e+16"},
                    DoubleCase{2.5e20, "2.5e+20"}, DoubleCase{1e100, "1e+100"}, DoubleCase{7.7e43, "7.7e+43"},
                    DoubleCase{5e-324, "5e-324"}, DoubleCase{1.7976931348623157e308, "1.7976931348623157e+308"},
                    DoubleCase{std::numeric_limits<double>::infinity(), "inf"},
                    DoubleCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    DoubleCase{std::numeric_limits<double>::quiet_NaN(), "nan"}),
    test::case_names(&DoubleCase::text));

struct NumberCase {
  std::string json_text;
  std::string text;
};

class FormatNumber : public testing::TestWithParam<NumberCase> {};

TEST_P(FormatNumber, AsReceived) {
  EXPECT_EQ(format_number(nlohmann::json::parse(GetParam().json_text)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, FormatNumber,
                         testing::Values(NumberCase{"1", "1"}, NumberCase{"1.0", "1.0"}, NumberCase{"-3", "-3"},
                                         NumberCase{"0.25", "0.25"}, NumberCase{"1e2", "100.0"},
                                         NumberCase{"18446744073709551615", "18446744073709551615"},
                                         NumberCase{"-9223372036854775808", "-9223372036854775808"},
                                         NumberCase{"0.29", "0.29"}),
    test::case_names(&NumberCase::json_text));

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct DescribeCase {
  std::string json_text;
  std::string text;
};

class DescribeValue : public testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeValue, PrintsWhatWasSent) {
  EXPECT_EQ(describe_value(nlohmann::json::parse(GetParam().json_text)), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DescribeValue,
    testing::Values(DescribeCase{"\"left\"", "left"}, DescribeCase{"\"Left\"", "Left"}, DescribeCase{"null", "None"},
                    DescribeCase{"true", "True"}, DescribeCase{"5", "5"}, DescribeCase{"2.0", "2.0"},
                    DescribeCase{"[1,\"a\"]", "[1,\"a\"]"}, DescribeCase{"\"\u00f6\"", "\u00f6"},
                    // No value can begin a forged log line of its own.
                    DescribeCase{"\"left\\nConfig Updated\"", "left\\x0aConfig Updated"},
                    // Long values are cut with a mark; up to the limit they are whole.
                    DescribeCase{"\"" + std::string(200, 'b') + "\"", std::string(200, 'b')},
                    DescribeCase{"\"" + std::string(65536, 'b') + "\"",
                                 std::string(200, 'b') + "...[cut, 65536 bytes in all]"},
                    // Never half a character: the two-byte \u00f6 that would straddle the cut goes whole.
                    DescribeCase{"\"" + std::string(199, 'b') + "\u00f6\u00f6\"",
                                 std::string(199, 'b') + "...[cut, 203 bytes in all]"},
                    // Escapes count as written, and none is cut in half: 51 tabs after a
                    // letter are 205 bytes of text, of which 197 are kept.
                    DescribeCase{"\"b" + repeated("\\t", 51) + "\"", "b" + repeated("\\x09", 49) + "...[cut, 52 bytes in all]"},
                    DescribeCase{"[" + repeated("1,", 150) + "1]",
                                 "[" + repeated("1,", 99) + "1...[cut, 303 bytes in all]"}),
    test::case_names(&DescribeCase::json_text));

TEST(ClockStamp, LocalTimeTwoDigitsEach) {
  const std::string stamp = clock_stamp(std::chrono::system_clock::now());
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\[([01]\d|2[0-3]):[0-5]\d:[0-5]\d\])"))) << stamp;

  std::tm morning{};
  morning.tm_year = 2024 - 1900;
  morning.tm_mon = 0;
  morning.tm_mday = 15;
  morning.tm_hour = 9;
  morning.tm_min = 41;
  morning.tm_sec = 7;
  morning.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&morning));
  EXPECT_EQ(clock_stamp(when), "[09:41:07]");
}

}  // namespace
}  // namespace vt::server
