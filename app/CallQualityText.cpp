/*
 * Builds the French texts that describe a call's audio quality and encryption. Tooltip and
 * EndOfCall share Figures for the numbers and Poor for the verdict, so both agree on the same
 * call, and both treat a zero Received count as nothing to measure.
 */
#include "app/CallQualityText.h"

#include "media/CallQuality.h"

namespace talvo {

namespace {

QString Figures(const TStreamQuality& q)
{
    // A negative round trip means not measured yet, hence the question mark.
    const QString rtt = q.RttMs < 0 ? QStringLiteral("?") : QString::number(q.RttMs, 'f', 0);
    return QStringLiteral("perte %1 % — gigue %2 ms — aller-retour %3 ms — MOS %4")
        .arg(QString::number(q.LossPercent, 'f', 1), QString::number(q.JitterMs, 'f', 0), rtt,
             QString::number(q.Mos, 'f', 1));
}

} // namespace

bool TCallQualityText::Poor(const TStreamQuality& quality)
{
    // A call that has received nothing is not poor, whatever its MOS says. The comparison is
    // strict: a MOS equal to the threshold still passes.
    return quality.Received > 0 && quality.Mos < TCallQuality::kPoorMos;
}

QString TCallQualityText::Tooltip(int line, const QString& codec, const TStreamQuality& quality)
{
    QString text = QStringLiteral("Ligne %1").arg(line);
    if (!codec.isEmpty())
        text += QStringLiteral(" — ") + codec;
    if (quality.Received > 0)
        text += QStringLiteral(" — ") + Figures(quality);
    if (Poor(quality))
        text += QStringLiteral(" — qualité médiocre");
    return text;
}

QString TCallQualityText::EndOfCall(int line, const QString& number, const TStreamQuality& quality,
                                    TSipTransport transport, bool encrypted)
{
    if (quality.Received == 0)
        return {};
    // All the values go to a single arg call, which replaces the markers in one pass. With chained
    // calls, a "%1" inside the number would be taken for a marker.
    return QStringLiteral("Fin d'appel ligne %1 (%2) : %3%4 — %5, %6")
        .arg(QString::number(line), number, Figures(quality),
             Poor(quality) ? QStringLiteral(" — qualité médiocre") : QString(),
             QString::fromLatin1(SipTransportName(transport)).toUpper(),
             encrypted ? QStringLiteral("chiffré SRTP") : QStringLiteral("non chiffré"));
}

// Does not check that the audio is encrypted: both texts say it is, so call it only for such a
// call.
QString TCallQualityText::Padlock(TSipTransport transport)
{
    return transport == TSipTransport::Tls ? QStringLiteral("Appel chiffré (TLS et SRTP)")
                                           : QStringLiteral("Appel chiffré (SRTP)");
}

} // namespace talvo
