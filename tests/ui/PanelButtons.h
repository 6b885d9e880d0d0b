#pragma once
// Finding the buttons of the message panels the web pages open.
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QString>

// The button of `box` titled `title`, or null.
inline QPushButton* buttonTitled(QMessageBox* box, const QString& title)
{
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title)
            return qobject_cast<QPushButton*>(b);
    return nullptr;
}
