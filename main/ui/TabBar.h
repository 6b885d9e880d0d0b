#pragma once
// The row of tabs that switches panes: a horizontally scrolling strip of
// TabButtons inside a rounded card. When the tabs are wider than the card a
// soft fade at either edge shows that more lie beyond it; a vertical mouse
// wheel scrolls the strip sideways. Left/Right arrow keys move the keyboard
// focus along the tabs (wrapping from the last to the first); Space or Return
// activates the focused tab. The strip follows the keyboard: it shows the
// tab that has the focus, and the active tab while no tab has it. A tab
// whose title the card's edge or a fade would cut is veiled (drawn as
// nothing) until it is scrolled wholly clear.
#include <QColor>
#include <QList>
#include <QStringList>
#include <QWidget>
#include <functional>

class CardView;
class FlippedView;
class QHBoxLayout;
class QScrollArea;
class QWheelEvent;
class TabButton;

class TabBar : public QWidget {
    Q_OBJECT
public:
    explicit TabBar(const QStringList& titles, QWidget* parent = nullptr);
    ~TabBar() override;

    static constexpr int fixedHeight = 54;
    // The fades at either end of the strip (each with its chevron over its
    // outer half), and the room select() leaves beside the active tab so that
    // neither fade ever lies over its title.
    static constexpr int leadingFadeWidth = 26, trailingFadeWidth = 28;
    static constexpr int revealMargin = (leadingFadeWidth > trailingFadeWidth ? leadingFadeWidth : trailingFadeWidth) + 2;
    // The bar's own tint: fills the card and is the opaque end of both fades.
    static QColor tint();

    // Makes the tab at `index` the active one and scrolls it into view. An
    // index outside the tabs changes nothing. Never calls onSelect.
    void select(int index);
    int selected() const { return selected_; }
    QStringList titles() const;

    // Told the index of a tab the user clicked (after select() has run), also
    // when it already was the active tab.
    std::function<void(int)> onSelect;

    // The tab after `index` for keyboard focus, wrapping to the first
    // (a single tab is its own next).
    TabButton* nextKeyView(int index) const;

    // Parts, for owners that need to inspect them.
    const QList<TabButton*>& buttons() const { return buttons_; }
    CardView* card() const { return card_; }
    QScrollArea* scroller() const { return scroller_; }
    FlippedView* track() const { return track_; }
    QWidget* fadeLeading() const { return fadeLeading_; }
    QWidget* fadeTrailing() const { return fadeTrailing_; }

    // The strip's horizontal scroll offset from its start (0 = scrolled to the
    // first tab; in a right-to-left layout the start is the right end).
    int scrollX() const;
    void setScrollX(int x);
    // The largest offset: track width − visible width, at least 0.
    int maxScrollX() const;
    // The part of the card (in its coordinates) where a title is drawn whole:
    // the strip's visible part less the fades shown over it.
    QRect clearSpan() const;

protected:
    void wheelEvent(QWheelEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    bool event(QEvent* e) override;

private:
    void tap(int index);
    void layoutNow();
    // Scrolls the tab at `index` into view.
    void reveal(int index);
    // The tab the strip shows: the one the keyboard is on (it shows its
    // focus ring), else the active one.
    int shownTab() const;
    // reveal(shownTab()) once the events in hand (a layout, a resize, a
    // change of focus) are done.
    void queueReveal();
    void updateFades();
    void placeFades();
    void veilCutTabs();

    QList<TabButton*> buttons_;
    CardView* card_ = nullptr;
    QHBoxLayout* stack_ = nullptr;
    QScrollArea* scroller_ = nullptr;
    FlippedView* track_ = nullptr;
    QWidget* fadeLeading_ = nullptr;
    QWidget* fadeTrailing_ = nullptr;
    int selected_ = 0;
    bool revealQueued_ = false;
};
