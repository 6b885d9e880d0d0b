#pragma once
// Application-modal alerts: message, informative text and buttons, the first
// button being the affirmative (default) one. One replaceable hook so tests can
// answer alerts without a person at the keyboard.
#include <QString>
#include <QStringList>

#include <functional>

struct Alert {
    enum class Style { info, warning, critical };
    QString message;
    QString informative;
    QStringList buttons; // first = default
    Style style = Style::info;
};

namespace Alerts {
using Hook = std::function<int(const Alert&)>;
// Shows the alert and answers the index of the chosen button (0 = first),
// or -1 when it was closed without a choice.
int run(const Alert& alert);
// Replaces how alerts are shown; an empty hook restores the real dialog.
void setHook(Hook hook);
} // namespace Alerts
