/*
 * Sets or clears the urgency bit of a window's WM_HINTS property by reading the property, changing
 * that one bit and writing all nine fields back, so that the other hints survive. Without X11, or
 * before the native window exists, it does nothing.
 */
#include "app/UrgencyHint.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace talvo {

namespace {

// WM_HINTS is nine 32-bit fields, the flags first; UrgencyHint is bit 8 of the flags.
constexpr uint32_t kUrgencyHint = 1u << 8;
constexpr uint32_t kHintsFields = 9;

} // namespace

void TUrgencyHint::Set(QWidget& window, bool urgent)
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // Checked before winId(), which would otherwise create the native window.
    if (!x11 || !window.testAttribute(Qt::WA_WState_Created))
        return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());
    // Starts as zeroes, so a missing or short property leaves the absent fields at 0.
    std::array<uint32_t, kHintsFields> hints{};
    const xcb_get_property_cookie_t cookie =
        xcb_get_property(connection, 0, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, kHintsFields);
    if (xcb_get_property_reply_t* reply = xcb_get_property_reply(connection, cookie, nullptr)) {
        if (reply->format == 32) {
            const int length = xcb_get_property_value_length(reply);
            // Copies at most 36 bytes (nine fields of four), however long the reply is.
            std::memcpy(hints.data(), xcb_get_property_value(reply),
                        std::min<size_t>(length > 0 ? size_t(length) : 0, sizeof hints));
        }
        std::free(reply);
    }
    const uint32_t flags = urgent ? hints[0] | kUrgencyHint : hints[0] & ~kUrgencyHint;
    if (flags == hints[0])
        return;
    hints[0] = flags;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, kHintsFields,
                        hints.data());
    // xcb buffers requests; without the flush the change could wait there unsent.
    xcb_flush(connection);
}

} // namespace talvo
