#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Searching and trimming on text, with nothing of SIP in it: the primitives the message parser
// runs over every line of every datagram. Pure functions on views, safe from any thread.
//
// Every one is inline, in this header, because together they are the parser's inner loop: a
// call per search would cost about as much as the search, and literal needles and sets fold
// into the code expanded at each use.
namespace talvo::text {

// Trimming drops blanks and every ASCII control character (C0 and DEL) at both ends.
constexpr bool IsTrimmable(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
}

[[gnu::always_inline]] inline std::string_view Trim(std::string_view s)
{
    size_t b = 0;
    size_t e = s.size();
    while (b < e && IsTrimmable(s[b]))
        ++b;
    while (e > b && IsTrimmable(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

// At most maxLen characters from the 0-based position pos on; empty past the end.
inline std::string_view Mid(std::string_view s, size_t pos, size_t maxLen = std::string_view::npos)
{
    return pos >= s.size() ? std::string_view() : s.substr(pos, maxLen);
}

constexpr bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Forward searches, sixteen bytes at a time where SSE2 is available. The texts searched are
// single lines of a few dozen characters: a library call per search (memchr through the PLT)
// costs more there than the search itself, and a byte loop is slower still.
namespace detail {

#if defined(__SSE2__)
inline __m128i Load16(const char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline unsigned MatchMask(__m128i block, __m128i wanted)
{
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, wanted)));
}
#endif

// Needles are short literals; a byte loop beats a call to memcmp for them.
inline bool SameBytes(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

} // namespace detail

[[gnu::always_inline]] inline size_t Find(std::string_view s, char c)
{
#if defined(__SSE2__)
    if (s.size() >= 16) {
        // Whole blocks, then one last block that ends at the end of s and overlaps bytes
        // already known not to match, so that the tail needs no byte loop.
        const __m128i wanted = _mm_set1_epi8(c);
        size_t i = 0;
        for (; i + 16 <= s.size(); i += 16)
            if (const unsigned mask = detail::MatchMask(detail::Load16(s.data() + i), wanted))
                return i + static_cast<size_t>(__builtin_ctz(mask));
        if (i < s.size()) {
            i = s.size() - 16;
            if (const unsigned mask = detail::MatchMask(detail::Load16(s.data() + i), wanted))
                return i + static_cast<size_t>(__builtin_ctz(mask));
        }
        return std::string_view::npos;
    }
#endif
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] == c)
            return i;
    return std::string_view::npos;
}

[[gnu::always_inline]] inline size_t Find(std::string_view s, std::string_view needle)
{
    const size_t n = needle.size();
    if (n == 0)
        return 0;
    if (n == 1)
        return Find(s, needle[0]);
    if (n > s.size())
        return std::string_view::npos;
    const size_t last = s.size() - n; // last position where the needle can start
#if defined(__SSE2__)
    if (last >= 15) {
        // Sixteen start positions at a time: candidates match both the first and the last
        // character of the needle. The second load ends at s[i + n + 14], inside s while
        // i + 15 <= last; the final block overlaps the one before instead of reading past it.
        const __m128i head = _mm_set1_epi8(needle[0]);
        const __m128i tail = _mm_set1_epi8(needle[n - 1]);
        const auto candidates = [&](size_t i) {
            return detail::MatchMask(detail::Load16(s.data() + i), head) &
                   detail::MatchMask(detail::Load16(s.data() + i + n - 1), tail);
        };
        size_t i = 0;
        for (;;) {
            for (unsigned mask = candidates(i); mask != 0; mask &= mask - 1) {
                const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
                if (detail::SameBytes(s.data() + at + 1, needle.data() + 1, n - 2))
                    return at;
            }
            if (i + 15 == last)
                return std::string_view::npos;
            i = i + 31 <= last ? i + 16 : last - 15;
        }
    }
#endif
    for (size_t i = 0; i <= last; ++i)
        if (s[i] == needle[0] && detail::SameBytes(s.data() + i + 1, needle.data() + 1, n - 1))
            return i;
    return std::string_view::npos;
}

// The first position holding one of the characters of set, or npos. Sets of up to four
// characters are searched in blocks.
[[gnu::always_inline]] inline size_t FindAny(std::string_view s, std::string_view set)
{
#if defined(__SSE2__)
    if (s.size() >= 16 && !set.empty() && set.size() <= 4) {
        __m128i wanted[4];
        for (size_t k = 0; k < 4; ++k)
            wanted[k] = _mm_set1_epi8(set[k < set.size() ? k : 0]);
        for (size_t i = 0;;) {
            const __m128i block = detail::Load16(s.data() + i);
            const unsigned mask = detail::MatchMask(block, wanted[0]) | detail::MatchMask(block, wanted[1]) |
                                  detail::MatchMask(block, wanted[2]) | detail::MatchMask(block, wanted[3]);
            if (mask != 0)
                return i + static_cast<size_t>(__builtin_ctz(mask));
            if (i + 16 == s.size())
                return std::string_view::npos;
            i = i + 32 <= s.size() ? i + 16 : s.size() - 16;
        }
    }
#endif
    for (size_t i = 0; i < s.size(); ++i)
        for (char c : set)
            if (s[i] == c)
                return i;
    return std::string_view::npos;
}

// The part before the first occurrence of c, or the whole text when c does not occur.
inline std::string_view UpTo(std::string_view s, char c)
{
    return s.substr(0, Find(s, c));
}

// A prefix compared without regard to ASCII case. Setting bit 5 of a character turns an
// upper-case letter into its lower case, and only A-Z and a-z become a given lower-case
// letter that way; other characters must match exactly. The prefix is laid out at compile
// time as up to three little-endian words with that bit and a byte mask per word, so a line
// is tested with a few word compares instead of a loop over its characters.
struct TPrefix {
    static constexpr size_t KWords = 3;
    std::string_view Text;
    uint64_t Value[KWords] = {};
    uint64_t Fold[KWords] = {};
    uint64_t Care[KWords] = {};
    size_t Words = 0;

    // Lower: the prefix in lower case, at most 8 * KWords characters.
    consteval explicit TPrefix(std::string_view lower)
        : Text(lower), Words((lower.size() + 7) / 8)
    {
        for (size_t i = 0; i < lower.size(); ++i) {
            const auto c = static_cast<unsigned char>(lower[i]);
            const unsigned shift = 8 * (i % 8);
            Value[i / 8] |= uint64_t(c) << shift;
            Care[i / 8] |= uint64_t(0xFF) << shift;
            if (c >= 'a' && c <= 'z')
                Fold[i / 8] |= uint64_t(0x20) << shift;
        }
    }
};

inline bool StartsNoCase(std::string_view line, const TPrefix& prefix)
{
    const size_t n = prefix.Text.size();
    if (line.size() < n)
        return false;
    if constexpr (std::endian::native == std::endian::little) {
        if (line.size() >= prefix.Words * 8) {
            for (size_t w = 0; w < prefix.Words; ++w) {
                uint64_t v;
                std::memcpy(&v, line.data() + 8 * w, 8);
                if (((v | prefix.Fold[w]) & prefix.Care[w]) != prefix.Value[w])
                    return false;
            }
            return true;
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const char p = prefix.Text[i];
        const char fold = (p >= 'a' && p <= 'z') ? 0x20 : 0;
        if (static_cast<char>(line[i] | fold) != p)
            return false;
    }
    return true;
}

// CR, LF and NUL end a line (a NUL also ends all that is examined).
inline bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n' || c == '\0';
}

// The first CR, LF or NUL at or after p, or end. Text is classified sixteen bytes at a time:
// one saturating subtraction of 13 and one compare with zero flag the bytes 0 to 13, which
// include all three; the rare other control characters among them (such as a tab) are passed
// over one by one.
[[gnu::always_inline]] inline const char* FindLineEnd(const char* p, const char* end)
{
#if defined(__SSE2__)
    if (end - p >= 16) {
        const char* const last = end - 16; // where the last whole block starts
        const __m128i thirteen = _mm_set1_epi8(13);
        const __m128i zero = _mm_setzero_si128();
        do {
            for (unsigned mask = detail::MatchMask(_mm_subs_epu8(detail::Load16(p), thirteen), zero); mask != 0;
                 mask &= mask - 1) {
                const char* c = p + __builtin_ctz(mask);
                if (IsLineEnd(*c))
                    return c;
            }
            p += 16;
        } while (p <= last);
    }
#endif
    while (p < end && !IsLineEnd(*p))
        ++p;
    return p;
}

} // namespace talvo::text
