#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace talvo {

// Decimal integers in received or typed text. The whole text is the number: no blanks around
// it and nothing after it. Pure functions, safe from any thread.

// Whether a leading '+' or '-' is accepted.
enum class TSign { Allowed, Rejected };

// The value of Text when it is an optional sign (where Sign allows one) followed by 1 to
// MaxDigits decimal digits (leading zeros count), and the value fits int32_t; nullopt
// otherwise. Inline, since the message parser reads every payload type of every offer with it.
inline std::optional<int32_t> ParseDecimal(std::string_view text, TSign sign = TSign::Allowed,
                                           size_t maxDigits = std::numeric_limits<size_t>::max())
{
    size_t digits = 0; // where the digits start
    if (sign == TSign::Allowed && !text.empty() && (text[0] == '+' || text[0] == '-'))
        digits = 1;
    const size_t count = text.size() - digits;
    if (count == 0 || count > maxDigits || text[digits] < '0' || text[digits] > '9')
        return std::nullopt;
    // Accumulated as a negative number, whose range reaches one further than the positive
    // one, so that the most negative value reads; a byte loop, since the texts are a few
    // digits long and a library call would cost more than the digits.
    const bool negative = text[0] == '-';
    constexpr int64_t KLowest = std::numeric_limits<int32_t>::min();
    const int64_t limit = negative ? KLowest : -int64_t(std::numeric_limits<int32_t>::max());
    int64_t value = 0;
    for (size_t i = digits; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 - (c - '0');
        if (value < limit)
            return std::nullopt;
    }
    return static_cast<int32_t>(negative ? value : -value);
}

// The value of Text (an optional sign, then one to nine digits), or Fallback. Ten digits or
// more give Fallback even when the value would fit. The engine reads ports, CSeq numbers and
// status codes with it.
int ParseIntOr(std::string_view text, int fallback);

} // namespace talvo
