#pragma once
// A pop-up menu in the application's dark look: a rounded field showing the
// chosen item with a small chevron, opening the list of items below it. Each
// item may carry an integer tag. The index is -1 while nothing is chosen.
#include <QComboBox>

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

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
};
