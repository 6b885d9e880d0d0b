#pragma once
// A tool pane whose subsystem is not part of this build yet: an empty themed
// pane that carries its title. The panes that will have a main button adopt
// PrimaryAction and announce the command, so the routing of "Do It" is real.
#include "ui/PrimaryAction.h"

#include <QWidget>

class QLabel;

class PlaceholderPane : public QWidget {
    Q_OBJECT
public:
    explicit PlaceholderPane(const QString& title, QWidget* parent = nullptr);
    QString title() const { return m_title; }

    // How often the pane was asked to refresh (each showing).
    int refreshCount() const { return m_refreshes; }
    void refresh();

Q_SIGNALS:
    void refreshed();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString m_title;
    int m_refreshes = 0;
};

class PlaceholderActionPane : public PlaceholderPane, public PrimaryAction {
    Q_OBJECT
public:
    using PlaceholderPane::PlaceholderPane;
    void performPrimaryAction() override;

Q_SIGNALS:
    void primaryActionPerformed();
};
