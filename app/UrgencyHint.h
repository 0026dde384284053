#pragma once

class QWidget;

namespace talvo {

// The ICCCM urgency hint of a top-level window on X11 (the UrgencyHint bit of its WM_HINTS),
// which tiling window managers and many taskbars read where others read the window manager
// state "demands attention" that QApplication::alert sets. The window's other hints are kept.
// Does nothing on another platform or before the window exists. GUI thread only.
class TUrgencyHint {
public:
    static void Set(QWidget& window, bool urgent);
};

} // namespace talvo
