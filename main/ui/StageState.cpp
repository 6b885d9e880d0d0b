/*
 * Maps each stage kind to its symbol, theme colour and detail by one switch per property; only the
 * finished kinds show their stored text.
 */
#include "ui/StageState.h"

#include "ui/Theme.h"

QString StageState::symbol() const
{
    switch (kind_) {
    case Kind::done:
        return QStringLiteral("\u25CF");
    case Kind::failed:
        return QStringLiteral("\u2715");
    case Kind::skipped:
        return QStringLiteral("\u2013");
    case Kind::waiting:
        return QStringLiteral("\u25CB");
    case Kind::running:
        return QStringLiteral("\u25D0");
    }
    // Reached only for a value outside the enum's five kinds, which then shows no symbol.
    return {};
}

QColor StageState::colour() const
{
    switch (kind_) {
    case Kind::done:
        return Theme::ok();
    case Kind::failed:
        return Theme::bad();
    case Kind::skipped:
    case Kind::waiting:
        return Theme::textMuted();
    case Kind::running:
        return Theme::accent();
    }
    return Theme::textMuted();
}

QString StageState::detail() const
{
    switch (kind_) {
    case Kind::done:
    case Kind::failed:
    case Kind::skipped:
        return text_;
    case Kind::waiting:
        return QStringLiteral("waiting");
    case Kind::running:
        return QStringLiteral("running\u2026");
    }
    return {};
}

bool StageState::isFinished() const
{
    // The same three kinds the constructor keeps text for, so exactly the finished states carry a
    // detail of their own.
    return kind_ == Kind::done || kind_ == Kind::failed || kind_ == Kind::skipped;
}
