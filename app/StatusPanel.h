#pragma once
#include <QIcon>
#include <QWidget>

namespace talvo {

// The one drawn panel of the main window's status bar, 140 pixels wide: the status picture,
// in its normal look while registered and greyed otherwise, and the registered account's
// domain beside it. After a failure (a refused or unanswered registration, a SIP port already
// taken) the picture carries a red cross until the next registration. Clicks are the status bar's business (its pop-up menu). GUI thread only.
class TStatusPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 140;

    explicit TStatusPanel(QWidget* parent = nullptr);

    // Repaints only when something shown changes.
    void SetStatus(bool registered, const QString& domain);
    // Marks the picture (non-empty Failure) or clears the mark; Failure becomes the tooltip.
    void SetFailure(const QString& failure);
    bool Registered() const { return FRegistered; }
    const QString& Failure() const { return FFailure; }
    const QString& Domain() const { return FDomain; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon FPicture;
    bool FRegistered = false;
    QString FDomain;
    QString FFailure;
};

} // namespace talvo
