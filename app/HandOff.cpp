#include "app/HandOff.h"
#include "app/DialNumber.h"

#include <QByteArray>

namespace talvo {

QString THandOff::Field(QStringView text, QChar separator, int k) {
    int seen = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != separator)
            continue;
        if (++seen == k)
            return text.mid(start, i - start).toString();
        start = i + 1;
    }
    return {};
}

std::optional<THandOff::TResult> THandOff::Parse(QStringView text, const THandOffOptions& options) {
    if (text.toUtf8().size() > MaxBytes)
        return std::nullopt;

    // The link's scheme always comes first; only its length matters, so whatever stands there
    // is dropped unread (a scheme spelt in capitals by a browser still works).
    QString rest = text.size() > Prefix.size() ? text.mid(Prefix.size()).toString() : QString();
    // "ombra://number" is how some pages write the link.
    if (rest.startsWith(QStringLiteral("//")))
        rest.remove(0, 2);
    // Browsers percent-encode what they hand over ("%7C" for "|", "%2B" for "+"). What decodes
    // to a control character or an angle bracket could end the address: it goes.
    rest = QString::fromUtf8(QByteArray::fromPercentEncoding(rest.toUtf8()));
    rest.removeIf([](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f || c == u'<' || c == u'>'; });
    rest.remove(u' ');
    rest.remove(u'.');
    if (rest.isEmpty())
        return std::nullopt;

    const QString fields = rest + u'|';
    TResult result;
    if (rest.front() == u'p') {
        result.Number = Field(fields, u'|', 1);
        result.Number.remove(QStringLiteral("p:"), Qt::CaseInsensitive);
        result.Number = TDialNumber::Normalise(result.Number);
        if (options.HideNumber)
            result.Number.prepend(options.HidePrefix);
        result.BusinessCode = Field(fields, u'|', 3);
    } else {
        result.Number = TDialNumber::Normalise(Field(fields, u'|', 1));
        result.BusinessCode = Field(fields, u'|', 2);
    }
    result.Dial = options.AddBusinessCode ? result.BusinessCode + result.Number : result.Number;
    return result;
}

} // namespace talvo
