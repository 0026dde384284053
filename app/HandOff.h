#pragma once
#include <QString>
#include <QStringView>

#include <optional>

namespace talvo {

// The agenda options that shape a handed-over number (kept in the agenda window).
struct THandOffOptions {
    bool HideNumber = false;               // masquer_num: put HidePrefix before a patient number
    QString HidePrefix = QStringLiteral("3651"); // cacher_num
    bool AddBusinessCode = false;          // Code_affaire: put the business code before the number
};

// Turns the text another `talvo` process handed over (its arguments joined) into the text to
// put in the dial fields. Pure function; nothing here ever dials.
//
// The text starts with a link prefix as long as "ombra:"; those characters are dropped without
// being compared, and so is a "//" after them. The rest is percent-decoded (control characters
// and angle brackets that come out of it are dropped); then every blank and "." goes; "p:"
// before a patient number goes too, and the number is reduced to what is dialled
// (TDialNumber: no hyphens or parentheses, a leading "+" in national form).
// Forms understood: "p:number|ignored|code" (patient) and "number|code".
class THandOff {
public:
    // The longest text that travels between processes (bytes of its UTF-8 form).
    static constexpr int MaxBytes = 255;
    static constexpr QStringView Prefix = u"ombra:";

    struct TResult {
        QString Number;       // the number, with the hiding prefix when it applies
        QString BusinessCode; // empty when the text carries none
        QString Dial;         // what goes in the four dial fields
    };

    // nullopt when nothing remains after the prefix and the cleaning (no field changes) or when
    // the text is longer than MaxBytes (it never came from a well-behaved sender).
    static std::optional<TResult> Parse(QStringView text, const THandOffOptions& options);

    // Field k (from 1) of text split at separator, the way the dial fields expect it: a field
    // counts only once the separator after it is met, so an unclosed last field is empty.
    static QString Field(QStringView text, QChar separator, int k);
};

} // namespace talvo
