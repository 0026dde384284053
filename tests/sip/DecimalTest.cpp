#include "sip/Decimal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using namespace talvo;

namespace {

constexpr std::optional<int32_t> kNone = std::nullopt;
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

struct TDecimalCase {
    std::string Text;
    std::optional<int32_t> Signed;   // ParseDecimal with a sign allowed and any number of digits
    std::optional<int32_t> Unsigned; // ParseDecimal without sign, at most five digits
    int Engine;                      // ParseIntOr with fallback -7
};

TEST(Decimal, WholeTextIsTheNumber)
{
    const TDecimalCase cases[] = {
        {"0", 0, 0, 0},
        {"5060", 5060, 5060, 5060},
        {"65535", 65535, 65535, 65535},
        {"00080", 80, 80, 80},
        {"+3", 3, kNone, 3},
        {"-1", -1, kNone, -1},
        {"-0", 0, kNone, 0},
        {"", kNone, kNone, -7},
        {"+", kNone, kNone, -7},
        {"-", kNone, kNone, -7},
        {"+-5", kNone, kNone, -7},
        {"--5", kNone, kNone, -7},
        {" 5", kNone, kNone, -7},
        {"5 ", kNone, kNone, -7},
        {"5a", kNone, kNone, -7},
        {"0x10", kNone, kNone, -7},
        {"1.5", kNone, kNone, -7},
        {"123456", 123456, kNone, 123456},
        {"999999999", 999999999, kNone, 999999999},
        {"-999999999", -999999999, kNone, -999999999},
        // Ten digits: the engine's reading stops at nine, the general one at what fits.
        {"1000000000", 1000000000, kNone, -7},
        {"0000000001", 1, kNone, -7},
        {"2147483647", kMax, kNone, -7},
        {"-2147483648", kMin, kNone, -7},
        {"2147483648", kNone, kNone, -7},
        {"-2147483649", kNone, kNone, -7},
        {"99999999999999999999", kNone, kNone, -7},
        {"00000000000000000042", 42, kNone, -7},
    };
    for (const TDecimalCase& c : cases) {
        SCOPED_TRACE("\"" + c.Text + "\"");
        EXPECT_EQ(ParseDecimal(c.Text), c.Signed);
        EXPECT_EQ(ParseDecimal(c.Text, TSign::Rejected, 5), c.Unsigned);
        EXPECT_EQ(ParseIntOr(c.Text, -7), c.Engine);
    }
}

TEST(Decimal, NothingPastTheTextIsRead)
{
    // A view into a longer buffer: the digits after its end are not part of the number.
    const std::string buffer = "12345";
    EXPECT_EQ(ParseDecimal(std::string_view(buffer).substr(0, 2)), 12);
    EXPECT_EQ(ParseIntOr(std::string_view(buffer).substr(1, 3), 0), 234);
    EXPECT_EQ(ParseDecimal(std::string_view(buffer).substr(0, 0)), kNone);
}

} // namespace
