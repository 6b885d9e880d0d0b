/*
 * An ordinary QWidget that adds no behaviour of its own.
 */
#include "ui/FlippedView.h"

FlippedView::FlippedView(QWidget* parent)
    : QWidget(parent)
{
}
