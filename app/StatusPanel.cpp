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

void TStatusPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const int side = 16;
    FPicture.paint(&painter, QRect(0, 0, side, side), Qt::AlignLeft | Qt::AlignTop,
                   FRegistered ? QIcon::Normal : QIcon::Disabled);
    if (FRegistered && !FDomain.isEmpty()) {
        painter.setPen(Qt::black);
        const QFontMetrics metrics(font());
        painter.drawText(20, 3 + metrics.ascent(), FDomain);
    }
}

} // namespace talvo
