#pragma once
#include <QString>

namespace talvo {

// What the number and transfer fields hold, turned into what is dialled. People paste numbers
// the way they are printed ("06 12 34 56 78", "01.23.45.67.89", "(0)6-12-34", "+33 6 12 34 56 78");
// the proxy wants the bare digits. Pure functions, any thread.
class TDialNumber {
public:
    // The dialable form of Typed:
    // - a "sip:" or "sips:" address is kept whole (only the blanks around it go);
    // - blanks of any kind always go (they never belong in an address);
    // - when what remains is a telephone number written with dots, hyphens, slashes and
    //   parentheses, those go too, and a leading "+" is turned into the national form the
    //   caller display uses ("+33" becomes "0", another "+" becomes "00");
    // - anything else (a user name such as "jean.dupont") keeps its dots and hyphens.
    // Control characters and angle brackets are dropped: they would end the address.
    static QString Normalise(const QString& typed);

    // What goes to the client's MakeCall for a normalised number: a "sip:" address without its
    // scheme (the client adds it back), anything else as it is.
    static QString ClientTarget(const QString& normalised);
};

} // namespace talvo
