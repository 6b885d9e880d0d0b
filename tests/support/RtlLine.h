#pragma once
// A text laid out in one right-to-left line, as a label of a right-to-left
// window draws it (or in the direction given; Qt::LayoutDirectionAuto takes
// it from the text's first strong letter, as a label that follows its text
// does): for tests that check a left-to-right run keeps its order.
#include <QGuiApplication>
#include <QString>
#include <QTextLayout>
#include <QTextOption>

class RtlLine {
public:
    explicit RtlLine(const QString& text, Qt::LayoutDirection direction = Qt::RightToLeft)
        : m_layout(text, QGuiApplication::font())
    {
        QTextOption option;
        option.setTextDirection(direction);
        m_layout.setTextOption(option);
        m_layout.beginLayout();
        m_line = m_layout.createLine();
        m_line.setLineWidth(10000);
        m_layout.endLayout();
    }
    // Where the cursor before `position` stands; inside a left-to-right run
    // that is its glyph's left edge.
    qreal x(int position) const { return m_line.cursorToX(position); }

private:
    QTextLayout m_layout;
    QTextLine m_line;
};
