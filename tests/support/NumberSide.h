#pragma once
// On which side a track's leading number is drawn, read from the pixels: a
// name such as "007 - أغنية الليل" is drawn three times by the same view, as
// it is, with its digits changed to "888" (the same kind of character, so
// the line is laid out alike) and empty. The columns where the first two
// differ are the number's; those where the first differs from the empty one
// are the whole name's. For tests of the one direction rule of names.
#include <QImage>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <functional>

namespace NumberSide {

enum class Side { left, right, unseen };

// The leftmost and rightmost columns where `a` and `b` differ; {-1, -1}
// when they do not.
inline std::pair<int, int> differingColumns(const QImage& a, const QImage& b)
{
    int left = -1, right = -1;
    const QImage x = a.convertToFormat(QImage::Format_ARGB32), y = b.convertToFormat(QImage::Format_ARGB32);
    for (int c = 0; c < std::min(x.width(), y.width()); ++c)
        for (int r = 0; r < std::min(x.height(), y.height()); ++r)
            if (x.pixel(c, r) != y.pixel(c, r)) {
                if (left < 0)
                    left = c;
                right = c;
                break;
            }
    return {left, right};
}

// The side of its ink that `name`'s leading digits take when `draw` draws it.
inline Side of(const std::function<QImage(const QString&)>& draw, const QString& name)
{
    static const QRegularExpression digits(QStringLiteral("^\\d+"));
    const QString other = QString(name).replace(digits, QStringLiteral("888"));
    const QImage shown = draw(name);
    const auto [numberLeft, numberRight] = differingColumns(shown, draw(other));
    const auto [inkLeft, inkRight] = differingColumns(shown, draw(QString()));
    if (numberLeft < 0 || inkLeft < 0)
        return Side::unseen;
    return numberLeft - inkLeft < inkRight - numberRight ? Side::left : Side::right;
}

} // namespace NumberSide
