#include "video/VideoEngine.h"

using Aspect = VideoEngine::Look::Aspect;

QString Aspect::rawValue() const
{
    switch (m_value) {
    case portrait: return QStringLiteral("9:16");
    case square: return QStringLiteral("1:1");
    case landscape: return QStringLiteral("16:9");
    }
    return QStringLiteral("9:16");
}

QSizeF Aspect::size() const
{
    switch (m_value) {
    case portrait: return { 1080, 1920 };
    case square: return { 1080, 1080 };
    case landscape: return { 1920, 1080 };
    }
    return { 1080, 1920 };
}

const std::array<Aspect, 3>& Aspect::allCases()
{
    static const std::array<Aspect, 3> cases { Aspect(portrait), Aspect(square), Aspect(landscape) };
    return cases;
}

std::optional<Aspect> Aspect::fromRawValue(const QString& text)
{
    for (const Aspect& a : allCases()) {
        if (a.rawValue() == text)
            return a;
    }
    return std::nullopt;
}
