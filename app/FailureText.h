#pragma once
#include <QString>

namespace talvo {

// The words the window uses for what went wrong, in its French. Pure functions, any thread.
class TFailureText {
public:
    // A call that ended on a failure answer: Code is its status code ("486"), Reason the reason
    // phrase when one is known ("Service Unavailable"). Busy and not-found answers have words
    // of their own; an unanswered call (408, 480) is "Pas de réponse"; anything else shows the
    // reason phrase, or "Échec <code>" when none is known.
    static QString Call(const QString& code, const QString& reason = {});

    // A registration that did not succeed: LastAnswer is the registrar's status line without
    // "SIP/2.0 " ("403 Forbidden"), empty when the registrar never answered.
    static QString Registration(const QString& lastAnswer);

    // The client could not be started on LocalPort; Error is what it raised.
    static QString Activation(int localPort, const QString& error);
};

} // namespace talvo
