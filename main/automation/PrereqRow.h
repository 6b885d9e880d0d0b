#pragma once
// One line of the Automater's checklist: a status mark, the prerequisite's
// title, its short state text and, while it is not met, a borderless fix
// button that opens the pane that can put it right. The row keeps no
// reference to the prerequisite: each update copies what it shows.
#include "automation/Prerequisite.h"

#include <QWidget>

#include <functional>
#include <optional>

class ElidedLabel;
class QLabel;
class TextButton;

class PrereqRow : public QWidget {
    Q_OBJECT
public:
    PrereqRow(const Prerequisite& prereq, std::function<void(int)> onFix, QWidget* parent = nullptr);

    // Asks isMet() and detail() once each and shows the answers.
    void update(const Prerequisite& prereq);
    // Whether the last update found the prerequisite met.
    bool isMet() const { return m_met; }
    // Marks an unmet row as what kept a run from starting: its mark and
    // title in the failure colour, until the next update.
    void markRefused();
    // The fix button's action: onFix with the row's pane, when it has one.
    void fix();

    QLabel* mark() const { return m_mark; }
    QLabel* title() const { return m_title; }
    ElidedLabel* detail() const { return m_detail; }
    TextButton* fixButton() const { return m_fixButton; }
    std::optional<int> tab() const { return m_tab; }

private:
    QLabel* m_mark = nullptr;
    QLabel* m_title = nullptr;
    ElidedLabel* m_detail = nullptr;
    TextButton* m_fixButton = nullptr;
    std::optional<int> m_tab;
    bool m_met = false;
    std::function<void(int)> m_onFix;
};
