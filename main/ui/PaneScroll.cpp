#include "ui/PaneScroll.h"

#include "ui/FlippedView.h"
#include "ui/Theme.h"

#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace PaneScroll {

QScrollArea* install(QWidget* pane, QWidget* document)
{
    auto* scroll = new QScrollArea(pane);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: 0; }"));
    scroll->verticalScrollBar()->setStyleSheet(Theme::scrollBarSheet());
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(pane);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    scroll->setWidget(document);
    document->setAutoFillBackground(false);
    return scroll;
}

Column column(QWidget* pane, int inset, int spacing)
{
    pane->setAttribute(Qt::WA_TranslucentBackground);
    pane->setAutoFillBackground(false);

    auto* document = new FlippedView;
    document->setAttribute(Qt::WA_TranslucentBackground);
    auto* stack = new QVBoxLayout(document);
    stack->setContentsMargins(inset, inset, inset, inset);
    stack->setSpacing(spacing);
    return {document, stack};
}

} // namespace PaneScroll
