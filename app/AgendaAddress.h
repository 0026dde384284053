#pragma once
#include <QString>
#include <QUrl>

#include <optional>

namespace talvo {

// The caller of the current call as the agenda knows it: the "SDA" name (label of the dialled
// direct number, carried in the caller's display name) and the caller's number.
struct TAgendaCaller {
    QString SdaName;
    QString Number;
};

// The address of the agenda page of a caller. Pure functions.
//
// Both values come from the network, so each is percent-encoded on its own: whatever a display
// name holds ("&", "#", "/", "?", "%", line ends), it stays the value of its own parameter and
// cannot add a parameter, change the page or reach another host. Before encoding, "+33" in the
// number becomes "0", and every "-" and blank is removed from both values (the agenda looks
// names and numbers up without them).
class TAgendaAddress {
public:
    // "sda&number=number" as the hidden agenda field of the main window shows it (not encoded:
    // display only, never part of an address).
    static QString Fragment(const TAgendaCaller& caller);

    // base + "/cgi-bin/agenda/frame.pl?sda=" (or "?base=" for the base page) + the encoded
    // name + "&number=" + the encoded number. Without a caller (no call seen yet) the page is
    // asked with an empty "sda=" / "base=" and no number.
    static QString PageAddress(const QString& base, bool basePage, const std::optional<TAgendaCaller>& caller);
    static QUrl PageUrl(const QString& base, bool basePage, const std::optional<TAgendaCaller>& caller);

private:
    static QString Number(const QString& number);
};

} // namespace talvo
