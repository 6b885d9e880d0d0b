#include "ui/PaneScroll.h"

#include "ui/FlippedView.h"
#include "ui/SlimScrollBar.h"
#include "ui/Theme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Keeps the document no wider than the scroll area's window onto it. The
// scroll area sizes a document whose height follows its width (wrapped
// texts) at the window's width before the vertical scroll bar shows, and
// leaves it that wide when the bar takes its strip: the cards' right edges
// would lie under the bar.
class WidthKeeper : public QObject {
public:
    WidthKeeper(QScrollArea* scroll, QWidget* document)
        : QObject(scroll)
        , m_viewport(scroll->viewport())
        , m_document(document)
    {
        m_viewport->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (watched == m_viewport && e->type() == QEvent::Resize && m_document
            && m_document->maximumWidth() != std::max(1, m_viewport->width())) {
            m_document->setMaximumWidth(std::max(1, m_viewport->width()));
            // The scroll area sizes the document anew at once, its height
            // following the new width.
            QEvent request(QEvent::LayoutRequest);
            QCoreApplication::sendEvent(m_document, &request);
        }
        return QObject::eventFilter(watched, e);
    }

private:
    QWidget* m_viewport;
    QPointer<QWidget> m_document;
};

} // namespace

namespace PaneScroll {

QScrollArea* install(QWidget* pane, QWidget* document)
{
    auto* scroll = new QScrollArea(pane);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: 0; }"));
    SlimScrollBar::fit(scroll);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    auto* outer = new QVBoxLayout(pane);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    scroll->setWidget(document);
    document->setAutoFillBackground(false);
    new WidthKeeper(scroll, document);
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
