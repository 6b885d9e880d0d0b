#pragma once
// The scrolling column a pane's cards stand in.
class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace PaneScroll {

// Fills `pane` with a clear scroll area holding `document` (vertical scrolling
// only, the kit's scroll bar), so the backdrop shows between and below the
// cards. The document's background stays off after setWidget(), which turns it
// on: an opaque document would make the backdrop's own repaints skip all of it.
QScrollArea* install(QWidget* pane, QWidget* document);

// The document of a see-through pane and the stack its cards go in.
struct Column {
    QWidget* document = nullptr;
    QVBoxLayout* stack = nullptr;
};

// Makes `pane` see-through and answers a new see-through document (a
// FlippedView) whose cards stand `spacing` apart, `inset` from every edge;
// install() it once the cards are in. The document is never wider than the
// scroll area's window onto it, so no card lies under the scroll bar.
Column column(QWidget* pane, int inset, int spacing);

} // namespace PaneScroll
