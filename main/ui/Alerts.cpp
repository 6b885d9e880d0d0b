#include "ui/Alerts.h"

#include <QApplication>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <memory>

namespace {
Alerts::Hook& hook()
{
    static Alerts::Hook h;
    return h;
}

// Fills `box` with the alert's texts, icon and buttons; answers the buttons
// in the alert's order.
QList<QAbstractButton*> fill(QMessageBox& box, const Alert& alert)
{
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
    if (alert.field) {
        // The field goes under the texts, above the buttons.
        auto* edit = new QLineEdit(*alert.field, &box);
        edit->setObjectName(QStringLiteral("alertField"));
        edit->setFixedSize(240, 22);
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
            const int buttonRow = grid->rowCount() - 1;
            QLayoutItem* buttonBox = grid->itemAtPosition(buttonRow, 0);
            QWidget* boxWidget = buttonBox ? buttonBox->widget() : nullptr;
            if (boxWidget)
                grid->removeWidget(boxWidget);
            // In the message's column, so the two line up.
            int column = 1, row = 0, rowSpan = 0, columnSpan = 0;
            if (auto* message = box.findChild<QWidget*>(QStringLiteral("qt_msgbox_label"))) {
                const int at = grid->indexOf(message);
                if (at >= 0)
                    grid->getItemPosition(at, &row, &column, &rowSpan, &columnSpan);
            }
            grid->addWidget(edit, buttonRow, column, 1, std::max(1, grid->columnCount() - column), Qt::AlignLeft);
            if (boxWidget)
                grid->addWidget(boxWidget, buttonRow + 1, 0, 1, grid->columnCount());
        }
        QString* text = alert.field;
        QObject::connect(edit, &QLineEdit::textChanged, &box, [text](const QString& now) { *text = now; });
        QObject::connect(&box, &QDialog::finished, edit, [text, edit] { *text = edit->text(); });
        edit->selectAll();
        box.setProperty("veloranFocus", QVariant::fromValue<QObject*>(edit));
    }
    return buttons;
}

// Gives the field (when there is one) the keyboard focus once the box shows.
void focusField(QMessageBox& box)
{
    if (auto* edit = qobject_cast<QLineEdit*>(box.property("veloranFocus").value<QObject*>()))
        QMetaObject::invokeMethod(edit, [edit] { edit->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
}

int showDialog(const Alert& alert)
{
    QMessageBox box(QApplication::activeWindow());
    box.setWindowModality(Qt::ApplicationModal);
    const QList<QAbstractButton*> buttons = fill(box, alert);
    focusField(box);
    box.exec();
    return int(buttons.indexOf(box.clickedButton())); // -1 when closed without a choice
}

void showSheet(const Alert& alert, QWidget* over, std::function<void(int)> done)
{
    QWidget* window = over ? over->window() : nullptr;
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    const QList<QAbstractButton*> buttons = fill(*box, alert);
    focusField(*box);
    // Exactly once: on the box's answer, or when it goes without one.
    auto answer = std::make_shared<std::function<void(int)>>(std::move(done));
    const auto reply = [answer](int index) {
        if (!*answer)
            return;
        auto call = std::move(*answer);
        *answer = nullptr;
        call(index);
    };
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, reply](int) {
        reply(int(buttons.indexOf(box->clickedButton())));
    });
    QObject::connect(box, &QObject::destroyed, [reply] { reply(-1); });
    if (window) {
        box->open(); // window-modal
    } else {
        box->setWindowModality(Qt::ApplicationModal);
        box->show();
    }
}
} // namespace

namespace Alerts {
int run(const Alert& alert) { return hook() ? hook()(alert) : showDialog(alert); }

void sheet(const Alert& alert, QWidget* over, std::function<void(int)> done)
{
    if (hook()) {
        const int choice = hook()(alert);
        if (done)
            done(choice);
        return;
    }
    showSheet(alert, over, std::move(done));
}

void setHook(Hook h) { hook() = std::move(h); }
} // namespace Alerts
