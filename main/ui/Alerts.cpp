#include "ui/Alerts.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>

namespace {
Alerts::Hook& hook()
{
    static Alerts::Hook h;
    return h;
}

int showDialog(const Alert& alert)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowModality(Qt::ApplicationModal);
    box.setTextFormat(Qt::PlainText);
    box.setText(alert.message);
    box.setInformativeText(alert.informative);
    switch (alert.style) {
    case Alert::Style::info: box.setIcon(QMessageBox::Information); break;
    case Alert::Style::warning: box.setIcon(QMessageBox::Warning); break;
    case Alert::Style::critical: box.setIcon(QMessageBox::Critical); break;
    }
    QList<QAbstractButton*> buttons;
    const QStringList titles = alert.buttons.isEmpty() ? QStringList { "OK" } : alert.buttons;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        QPushButton* b = box.addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        buttons << b;
        if (i == 0)
            box.setDefaultButton(b);
    }
    if (titles.size() == 2)
        box.setEscapeButton(buttons.last());
    box.exec();
    return int(buttons.indexOf(box.clickedButton())); // -1 when closed without a choice
}
} // namespace

namespace Alerts {
int run(const Alert& alert) { return hook() ? hook()(alert) : showDialog(alert); }
void setHook(Hook h) { hook() = std::move(h); }
} // namespace Alerts
