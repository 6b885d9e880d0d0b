#pragma once
// A chip that opens a menu of choices when pressed and shows the chosen one as
// its title, with a small chevron. It is lit while the choice is anything but
// offTag(). Setting selectedTag() in code emits nothing; choosing from the
// menu emits activated() (also when the same entry is chosen again).
#include "ui/ToggleChip.h"

#include <QList>
#include <QPointer>

#include <QMenu>

class MenuChip : public ToggleChip {
    Q_OBJECT
public:
    struct Item {
        QString title;
        int tag = 0;
        friend bool operator==(const Item&, const Item&) = default;
    };

    explicit MenuChip(QWidget* parent = nullptr);

    static constexpr int chevronRoom = 18;

    const QList<Item>& items() const { return items_; }
    // Stores the list; when nothing is chosen yet (selectedTag() is 0) and the
    // list is not empty, chooses its first item (without emitting).
    void setItems(const QList<Item>& items);
    int selectedTag() const { return selectedTag_; }
    // Shows the first item carrying `tag` as title (keeps the title when none
    // does) and recomputes the lit state. Emits nothing.
    void setSelectedTag(int tag);
    // The tag that means off. Only stored: the lit state follows at the next choice.
    int offTag() const { return offTag_; }
    void setOffTag(int tag) { offTag_ = tag; }

    // The menu while it is open (for inspection), else null.
    QMenu* openMenu() const { return menu_; }
    // Chooses `tag` as the menu does: update, then emit activated(tag).
    void pick(int tag);

    QSize sizeHint() const override;

Q_SIGNALS:
    void activated(int tag);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void choose(int tag);
    void popUp();

    QList<Item> items_;
    int selectedTag_ = 0;
    int offTag_ = 0;
    QPointer<QMenu> menu_;
};
