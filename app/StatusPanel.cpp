/*
 * Keeps the registration and failure state and draws the panel from it: the setters store a change
 * and request a repaint, and paintEvent() reads the fields. The two states are independent, so
 * SetStatus() leaves the red cross in place until SetFailure() gets an empty text.
 */
#include "app/StatusPanel.h"

#include <QPainter>

namespace talvo {

TStatusPanel::TStatusPanel(QWidget* parent) : QWidget(parent), FPicture(QStringLiteral(":/resources/status.svg"))
{
    setFixedWidth(kWidth);
    setMinimumHeight(18);
}

void TStatusPanel::SetStatus(bool registered, const QString& domain)
{
    if (registered == FRegistered && domain == FDomain)
        return;
    FRegistered = registered;
    FDomain = domain;
    update();
}

void TStatusPanel::SetFailure(const QString& failure)
{
    if (failure == FFailure)
        return;
    FFailure = failure;
    setToolTip(failure);
    update();
}

void TStatusPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int side = 16;
    FPicture.paint(&painter, QRect(0, 0, side, side), Qt::AlignLeft | Qt::AlignTop,
                   FRegistered ? QIcon::Normal : QIcon::Disabled);
    if (!FFailure.isEmpty()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Qt::red, 2.5));
        painter.drawLine(QPointF(3, 3), QPointF(side - 3, side - 3));
        painter.drawLine(QPointF(side - 3, 3), QPointF(3, side - 3));
    }
    if (FRegistered && !FDomain.isEmpty()) {
        painter.setPen(Qt::black);
        const QFontMetrics metrics(font());
        // drawText() takes the baseline, so adding the ascent puts the top of the text near y = 3;
        // x = 20 leaves 4 pixels after the picture.
        painter.drawText(20, 3 + metrics.ascent(), FDomain);
    }
}

} // namespace talvo
