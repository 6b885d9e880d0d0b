#pragma once
// Answering the next modal dialog from a test while the code under test waits
// in the dialog's own event loop.
//
// A dialog that never shows, or shows as something else, must not leave the
// test hanging until ctest's time-out: whatever other modal window comes up
// instead is rejected, and so is the dialog itself when the answer leaves it
// open. The test then fails on its own checks.
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QtTest/QTest>

#include <functional>

namespace Modals {

// Calls `answer` with the next modal dialog of type T (named `name`, when
// given) once it is the active modal window; polls every 20 ms and gives up
// after `giveUpMs` without one.
template <typename T>
void answerNext(std::function<void(T*)> answer, const QString& name = QString(), int giveUpMs = 60000)
{
    auto* poll = new QTimer;
    poll->setInterval(20);
    const QDeadlineTimer deadline(giveUpMs);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, answer, name, deadline] {
        QWidget* modal = QApplication::activeModalWidget();
        auto* wanted = qobject_cast<T*>(modal);
        if (wanted && (name.isEmpty() || wanted->objectName() == name)) {
            poll->stop();
            poll->deleteLater();
            QPointer<T> dialog(wanted);
            answer(wanted);
            if (dialog && dialog->isVisible())
                dialog->reject();
            return;
        }
        if (auto* other = qobject_cast<QDialog*>(modal)) {
            QTest::qFail(qPrintable(QStringLiteral("another modal window came up instead: %1 \"%2\"")
                                        .arg(QString::fromLatin1(other->metaObject()->className()),
                                             other->windowTitle())),
                         __FILE__, __LINE__);
            poll->stop();
            poll->deleteLater();
            other->reject();
            return;
        }
        if (deadline.hasExpired()) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start();
}

} // namespace Modals
