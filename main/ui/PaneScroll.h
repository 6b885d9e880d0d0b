#pragma once
// The scrolling column a pane's cards stand in.
class QScrollArea;
class QWidget;

namespace PaneScroll {

// Fills `pane` with a clear scroll area holding `document` (vertical scrolling
// only, the kit's scroll bar), so the backdrop shows between and below the
// cards. The document's background stays off after setWidget(), which turns it
// on: an opaque document would make the backdrop's own repaints skip all of it.
QScrollArea* install(QWidget* pane, QWidget* document);

} // namespace PaneScroll
