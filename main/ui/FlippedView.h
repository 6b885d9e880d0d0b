#pragma once
// A plain container laid out from the top left: the document widget of every
// scroll area whose content is stacked from the top. Qt widgets already have a
// top-left origin, so this is an ordinary widget with a name of its own.
#include <QWidget>

class FlippedView : public QWidget {
    Q_OBJECT
public:
    explicit FlippedView(QWidget* parent = nullptr);
};
