/*
 * Reads a signed decimal of up to nine digits, so 999999999 at most, or yields the caller's
 * fallback.
 */
#include "sip/Decimal.h"

namespace talvo {

int ParseIntOr(std::string_view text, int fallback)
{
    return ParseDecimal(text, TSign::Allowed, 9).value_or(fallback);
}

} // namespace talvo
