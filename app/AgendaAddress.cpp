/*
 * Builds the agenda address by rewriting the number, cleaning and encoding each value on its own,
 * and only then joining them.
 */
#include "app/AgendaAddress.h"

namespace talvo {

namespace {

QString Cleaned(QString value) {
    value.remove(u'-');
    value.remove(u' ');
    return value;
}

QString Encoded(const QString& value) {
    // Only letters, digits and "-._~" stay as they are.
    return QString::fromLatin1(QUrl::toPercentEncoding(Cleaned(value)));
}

} // namespace

// Runs before Cleaned: "+33 6 12-34" becomes "0 6 12-34" here and "061234" once Cleaned has
// removed blanks and hyphens. Fragment shows the first form.
QString TAgendaAddress::Number(const QString& number) {
    return QString(number).replace(QStringLiteral("+33"), QStringLiteral("0"));
}

QString TAgendaAddress::Fragment(const TAgendaCaller& caller) {
    return caller.SdaName + QStringLiteral("&number=") + Number(caller.Number);
}

QString TAgendaAddress::PageAddress(const QString& base, bool basePage, const std::optional<TAgendaCaller>& caller) {
    QString address = base + (basePage ? QStringLiteral("/cgi-bin/agenda/frame.pl?base=")
                                       : QStringLiteral("/cgi-bin/agenda/frame.pl?sda="));
    if (caller)
        address += Encoded(caller->SdaName) + QStringLiteral("&number=") + Encoded(Number(caller->Number));
    return address;
}

QUrl TAgendaAddress::PageUrl(const QString& base, bool basePage, const std::optional<TAgendaCaller>& caller) {
    // The address is already encoded; fromEncoded keeps "%26" as an escaped "&" inside its value.
    return QUrl::fromEncoded(PageAddress(base, basePage, caller).toUtf8(), QUrl::TolerantMode);
}

} // namespace talvo
