#pragma once
// A run's stages as a horizontal chain of cards joined by arrows, 104 px high,
// scrolled sideways when the cards do not fit. Each card shows one module: its
// position, title, one-line summary, current StageState as symbol and detail,
// and for optional modules a check box that switches it on or off. Clicking a
// card selects it. The owner drives the cards by module id.
#include "ui/StageState.h"

#include <QList>
#include <QString>
#include <QWidget>
#include <functional>

class ElidedLabel;
class FlippedView;
class QHBoxLayout;
class QLabel;
class QScrollArea;
class ThemedCheckBox;

// One card of a ChainView (made and owned by the chain).
class ModuleCard : public QWidget {
    Q_OBJECT
public:
    ModuleCard(int position, QWidget* parent = nullptr);

    std::function<void()> onClick;
    std::function<void(bool)> onToggle;

    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    bool isModuleEnabled() const { return enabled_; }
    bool isHovered() const { return hovered_; }

    QLabel* number() const { return number_; }
    ElidedLabel* name() const { return name_; }
    ElidedLabel* summary() const { return summary_; }
    ElidedLabel* status() const { return status_; }
    ThemedCheckBox* toggle() const { return toggle_; }
    // The opacity the card is drawn at: 1 when enabled, 0.45 when not.
    qreal drawnOpacity() const;

private:
    friend class ChainView;
    void apply(const QString& title, const QString& summary, const StageState& state, bool optional,
               bool enabled);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;

private:
    QLabel* number_ = nullptr;
    ElidedLabel* name_ = nullptr;
    ElidedLabel* summary_ = nullptr;
    ElidedLabel* status_ = nullptr;
    ThemedCheckBox* toggle_ = nullptr;
    bool selected_ = false;
    bool enabled_ = true;
    bool hovered_ = false;
};

class ChainView : public QWidget {
    Q_OBJECT
public:
    struct Module {
        QString id;
        QString title;
        QString summary;
        StageState state;
        bool optional = true;
        bool enabled = true;
    };

    explicit ChainView(QWidget* parent = nullptr);

    static constexpr int cardWidth = 158;
    static constexpr int fixedHeight = 104;
    static constexpr int arrowWidth = 18;

    // Replaces the whole chain and selects the first card.
    void setModules(const QList<Module>& modules);
    const QList<Module>& modules() const { return modules_; }
    const QList<ModuleCard*>& cards() const { return cards_; }

    // Selects card `index` and scrolls it into view; never calls onSelect.
    // Indices outside the cards are ignored.
    void select(int index);
    int selected() const { return selected_; }

    // By-id operations act on the first module with that id, and do nothing
    // when there is none.
    // Replaces the state; scrolls the card into view when it is running.
    void setState(const StageState& state, const QString& id);
    void setSummary(const QString& summary, const QString& id);
    // Never calls onToggle.
    void setModuleEnabled(bool enabled, const QString& id);
    // True when no module has the id.
    bool isModuleEnabled(const QString& id) const;
    // Every module back to waiting.
    void resetStates();

    // After the user clicks card `index` (it is selected first).
    std::function<void(int)> onSelect;
    // After the user flips card `index`'s check box (the module already holds it).
    std::function<void(int, bool)> onToggle;

    QScrollArea* scroller() const { return scroller_; }
    FlippedView* track() const { return track_; }
    int scrollX() const;
    void setScrollX(int x);
    int maxScrollX() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent*) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    int indexOf(const QString& id) const;
    void applyTo(int index);
    void reveal(int index);
    void layoutNow();

    QList<Module> modules_;
    QList<ModuleCard*> cards_;
    QHBoxLayout* stack_ = nullptr;
    QScrollArea* scroller_ = nullptr;
    FlippedView* track_ = nullptr;
    int selected_ = 0;
};
