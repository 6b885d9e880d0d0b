#pragma once
// The interface in another language, with its layout direction, for as long
// as the returned guard lives; English, left to right, after.
//   const auto language = InLanguage::set(code);
#include "platform/L10n.h"

#include <QGuiApplication>
#include <QScopeGuard>
#include <QString>

namespace InLanguage {

[[nodiscard]] inline auto set(const QString& code)
{
    L10n::setCode(code);
    QGuiApplication::setLayoutDirection(L10n::isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    return qScopeGuard([] {
        L10n::setCode("en");
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    });
}

} // namespace InLanguage
