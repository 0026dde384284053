/*
 * Turns SIP failure answers and start-up errors into short French sentences. Each method tests its
 * input in turn and returns at the first match, and text that comes from elsewhere is cut to a
 * fixed length before it is shown.
 */
#include "app/FailureText.h"

#include <QStringList>

namespace talvo {

QString TFailureText::Call(const QString& code, const QString& reason)
{
    // Codes are compared as whole strings: "486" gives "Occupé" even when a reason is supplied,
    // while "486 Busy Here" would match no list and fall through to the reason.
    static const QStringList busy{QStringLiteral("486"), QStringLiteral("600")};
    static const QStringList unknown{QStringLiteral("404"), QStringLiteral("410"), QStringLiteral("484"),
                                     QStringLiteral("604")};
    static const QStringList unanswered{QStringLiteral("408"), QStringLiteral("480")};
    if (busy.contains(code))
        return QStringLiteral("Occupé");
    if (unknown.contains(code))
        return QStringLiteral("Introuvable");
    if (unanswered.contains(code))
        return QStringLiteral("Pas de réponse");
    const QString phrase = reason.simplified();
    if (!phrase.isEmpty())
        return phrase.left(60);
    // At most three characters of the code are kept: "503" gives "Échec 503".
    return QStringLiteral("Échec %1").arg(code.left(3));
}

QString TFailureText::Registration(const QString& lastAnswer)
{
    const QString answer = lastAnswer.simplified().left(80);
    if (answer.isEmpty())
        return QStringLiteral("Enregistrement échoué : le serveur ne répond pas");
    return QStringLiteral("Enregistrement refusé : %1").arg(answer);
}

QString TFailureText::Activation(int localPort, const QString& error)
{
    if (error.contains(QStringLiteral("bind failed")))
        return QStringLiteral("Port SIP %1 déjà utilisé (une autre fenêtre Talvo ?)").arg(localPort);
    return QStringLiteral("SIP indisponible : %1").arg(error.simplified().left(80));
}

} // namespace talvo
