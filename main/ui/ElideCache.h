#pragma once
// A text cut with "…" to a width, remembered: a control repaints with the same
// text, font and width many times a second (whenever something behind it
// moves), and cutting a text lays it out anew each time.
#include <QFont>
#include <QFontMetrics>
#include <QString>

class ElideCache {
public:
    QString elided(const QFont& font, const QString& text, Qt::TextElideMode mode, int width)
    {
        if (!valid_ || width != width_ || mode != mode_ || text != text_ || font != font_) {
            shown_ = QFontMetrics(font).elidedText(text, mode, width);
            font_ = font;
            text_ = text;
            mode_ = mode;
            width_ = width;
            valid_ = true;
        }
        return shown_;
    }

private:
    bool valid_ = false;
    QFont font_;
    QString text_;
    Qt::TextElideMode mode_ = Qt::ElideRight;
    int width_ = 0;
    QString shown_;
};
