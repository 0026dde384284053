#pragma once
#include <QString>

namespace talvo {

// The text rules of the caller display, kept apart from the window so that the agenda link and
// the number hand-off can reuse them. Pure functions, callable from any thread.
class TCallerDisplay {
public:
    // What the caller display of a line shows.
    struct TLine {
        int Number = 1;            // 1 to 6
        bool HasCall = false;
        bool Incoming = false;
        QString FromHeader;        // the call's From header line, as received
        QString RemoteNumber;
        QString Dtmf;              // digits received on the line so far
    };

    // Field Index (from 1) of Text cut at each Separator: the characters gathered since the
    // previous separator when the Index-th separator is met. A text with fewer than Index
    // separators gives an empty field, so a caller wanting the last field appends a separator.
    static QString ExtractField(const QString& text, QChar separator, int index);

    // A number as a French user dials it: "+33" becomes "0", then any other "+" becomes "00".
    static QString NormaliseNumber(const QString& number);

    // The display name of a From header line: the text between its first two double quotes,
    // without "[" and "]", cut at its first colon, with every occurrence of the remote number
    // removed. Empty when the line carries no display name.
    static QString CallerName(const QString& fromHeader, const QString& remoteNumber);

    // The whole display: the line number; for an incoming call ": " and the caller's name, or
    // its number when the name is empty; for an outgoing call " Sortant " and the dialled
    // number, followed by the name after a blank when the far end gave one. Received DTMF
    // digits come on a second line after "DTMF détecté: ".
    static QString Text(const TLine& line);
};

} // namespace talvo
