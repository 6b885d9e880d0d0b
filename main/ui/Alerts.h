#pragma once
// Alerts: message, informative text and buttons, the first button being the
// affirmative (default) one. Two forms: run() blocks in an application-modal
// box; sheet() returns at once and answers later from a box modal to one
// window only, so the rest of the application keeps working. One replaceable
// hook so tests can answer alerts without a person at the keyboard.
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

struct Alert {
    enum class Style { info, warning, critical };
    QString message;
    QString informative;
    QStringList buttons; // first = default
    Style style = Style::info;
    // When set, the alert holds a one-line text field (240 × 22) with this
    // text, focused when it opens; on any answer the field's text is written
    // back here. A hook answers by changing it.
    QString* field = nullptr;
};

namespace Alerts {
using Hook = std::function<int(const Alert&)>;
// Shows the alert and answers the index of the chosen button (0 = first),
// or -1 when it was closed without a choice.
int run(const Alert& alert);
// Shows the alert as a sheet over `over`'s window and calls `done` once with
// the index of the chosen button, or -1 when it was closed without a choice
// (also when the window goes first). Without a window it is application-modal,
// still answering through `done`. With a hook set, `done` runs at once with
// the hook's answer.
void sheet(const Alert& alert, QWidget* over, std::function<void(int)> done);
// Replaces how alerts are shown; an empty hook restores the real boxes.
void setHook(Hook hook);
} // namespace Alerts
