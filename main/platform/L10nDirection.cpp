// The layout direction of the interface: the part of L10n that talks to Qt
// Gui, in a file of its own so that engines and the tools made of them, which
// only look texts up, do not load Qt Gui.
#include "platform/L10n.h"

#include "platform/Settings.h"

#include <QGuiApplication>

namespace L10n {
namespace {

constexpr QLatin1String kDirectionSettings[] = {QLatin1String("AppleTextDirection"),
                                                QLatin1String("NSForceRightToLeftWritingDirection")};

} // namespace

bool settingsAskRightToLeft()
{
    for (QLatin1String key : kDirectionSettings)
        if (Settings::boolean(key, false))
            return true;
    return false;
}

void applyLayoutDirection()
{
    const bool rtl = isRightToLeft();
    for (QLatin1String key : kDirectionSettings) {
        if (rtl)
            Settings::setValue(key, true);
        else
            Settings::remove(key);
    }
    Settings::sync();
    // Qt keeps the direction in a static that the application object reads when
    // it starts, so setting it here (before QApplication exists) lays out every
    // widget from the first one on.
    QGuiApplication::setLayoutDirection(settingsAskRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
}

QString forwardArrow()
{
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("\u2190") : QStringLiteral("\u2192");
}

} // namespace L10n
