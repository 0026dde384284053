/*
 * Composes the text shown for a phone line. Text asks CallerName for the name, which cuts the From
 * header with ExtractField, and falls back to NormaliseNumber for an incoming call without one.
 */
#include "app/CallerDisplay.h"

namespace talvo {

// With "a:b:c" and index 2, the first colon moves start to 2 and the second, at 3, returns "b".
// Index 3 gives nothing, as there are only two colons.
QString TCallerDisplay::ExtractField(const QString& text, QChar separator, int index)
{
    if (index < 1)
        return {};
    int met = 0;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != separator)
            continue;
        if (++met == index)
            return text.mid(start, i - start);
        start = i + 1;
    }
    return {};
}

QString TCallerDisplay::NormaliseNumber(const QString& number)
{
    QString result = number;
    // "+33" must go first: "+33612" becomes "0612", whereas replacing the plain "+" first would
    // give "0033612".
    result.replace(QStringLiteral("+33"), QStringLiteral("0"));
    result.replace(QStringLiteral("+"), QStringLiteral("00"));
    return result;
}

QString TCallerDisplay::CallerName(const QString& fromHeader, const QString& remoteNumber)
{
    QString name = ExtractField(fromHeader + u'"', u'"', 2);
    name.remove(u'[');
    name.remove(u']');
    // The added colon lets a name without one come back whole.
    name = ExtractField(name + u':', u':', 1);
    // A name that only repeats the number becomes empty, and Text then shows the number instead.
    if (!remoteNumber.isEmpty())
        name.remove(remoteNumber);
    return name;
}

QString TCallerDisplay::Text(const TLine& line)
{
    QString text = QString::number(line.Number);
    if (!line.HasCall)
        return text;
    const QString name = CallerName(line.FromHeader, line.RemoteNumber);
    if (line.Incoming) {
        text += QStringLiteral(": ") + (name.isEmpty() ? NormaliseNumber(line.RemoteNumber) : name);
    } else {
        // The dialled number as typed; our own outgoing calls carry no far-end name, so the
        // number is not repeated after it.
        text += QStringLiteral(" Sortant ") + line.RemoteNumber;
        if (!name.isEmpty())
            text += u' ' + name;
    }
    if (!line.Dtmf.isEmpty())
        text += QStringLiteral("\r\nDTMF détecté: ") + line.Dtmf;
    return text;
}

} // namespace talvo
