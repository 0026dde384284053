/*
 * Turns typed or pasted text into something dialable. Normalise cleans the text, then sorts it
 * into a SIP address, a telephone number or another name, and only the telephone number loses its
 * punctuation. ClientTarget takes that result and strips the scheme.
 */
#include "app/DialNumber.h"
#include "app/CallerDisplay.h"

namespace talvo {

namespace {

bool IsSipAddress(const QString& text)
{
    return text.startsWith(QStringLiteral("sip:"), Qt::CaseInsensitive) ||
           text.startsWith(QStringLiteral("sips:"), Qt::CaseInsensitive);
}

bool IsPrintedSeparator(QChar c)
{
    // The last three are typographic hyphens and the en dash, which text copied from a document
    // may contain.
    return c == u'.' || c == u'-' || c == u'(' || c == u')' || c == u'/' || c == u'\u2010' || c == u'\u2011' ||
           c == u'\u2013';
}

bool IsDialDigit(QChar c) { return (c >= u'0' && c <= u'9') || c == u'*' || c == u'#'; }

} // namespace

QString TDialNumber::Normalise(const QString& typed)
{
    QString kept;
    kept.reserve(typed.size());
    for (const QChar c : typed) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'<' || c == u'>')
            continue;
        kept.append(c);
    }
    // Trimmed before the scheme test, which looks at the very start of the text.
    kept = kept.trimmed();
    if (IsSipAddress(kept))
        return kept;

    QString bare;
    for (const QChar c : kept)
        if (!c.isSpace())
            bare.append(c);

    QString digits;
    bool phone = !bare.isEmpty();
    // Collects the digits and decides at the same time whether this is a telephone number. A "+"
    // counts only ahead of the first digit. Any other character ends the loop, so "jean.dupont"
    // stops at its "j" and is returned with its dot.
    for (qsizetype i = 0; i < bare.size() && phone; ++i) {
        const QChar c = bare[i];
        if (IsDialDigit(c) || (c == u'+' && digits.isEmpty()))
            digits.append(c);
        else if (!IsPrintedSeparator(c))
            phone = false;
    }
    // Punctuation alone, or a lone "+", holds nothing to dial and is returned as it stands.
    if (!phone || digits.isEmpty() || digits == QStringLiteral("+"))
        return bare;
    // "+33 (0)6 12 ..." is printed with the national 0 in parentheses; it is not dialled.
    if (digits.startsWith(QStringLiteral("+33")) && bare.contains(QStringLiteral("(0)")))
        digits.remove(3, 1);
    // For "+33 (0)6 12", digits is "+330612"; dropping the character at index 3 leaves "+33612",
    // which becomes "0612" here.
    return TCallerDisplay::NormaliseNumber(digits);
}

QString TDialNumber::ClientTarget(const QString& normalised)
{
    if (normalised.startsWith(QStringLiteral("sips:"), Qt::CaseInsensitive))
        return normalised.mid(5);
    if (normalised.startsWith(QStringLiteral("sip:"), Qt::CaseInsensitive))
        return normalised.mid(4);
    return normalised;
}

} // namespace talvo
