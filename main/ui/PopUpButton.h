#pragma once
// A pop-up menu in the application's dark look: a rounded field showing the
// chosen item with a small chevron, opening the list of items below it. Each
// item may carry an integer tag. The index is -1 while nothing is chosen.
//
// The mouse wheel changes the choice only while the button has keyboard focus;
// over a button without focus it goes on to the view around it, so a pane
// scrolls under the pointer instead of changing a choice unnoticed.
#include <QComboBox>

#include "ui/ElideCache.h"

#include <optional>

class PopUpButton : public QComboBox {
    Q_OBJECT
public:
    explicit PopUpButton(QWidget* parent = nullptr);

    static constexpr int fixedHeight = 26;

    void addTaggedItem(const QString& title, int tag);
    // The tag of the chosen item; none when nothing is chosen or it has no tag.
    std::optional<int> selectedTag() const;
    // Chooses the first item carrying `tag`; false (and nothing chosen) when none does.
    bool selectTag(int tag);

    // Gives any pop-up (a plain QComboBox too) the wheel rule above: the wheel
    // no longer gives it focus, and without focus it passes the wheel on.
    static void wheelOnlyWithFocus(QComboBox* box);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ElideCache elided_;
};
