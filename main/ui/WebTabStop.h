#pragma once
// Whether Tab stops at a web view. A web view that shows no page (none loaded
// yet, a load that failed, a pane's message over it) has nothing that could
// show where the keyboard is, so Tab passes it by; once it shows a page, Tab
// goes into the page. A click gives it the focus either way. The choice holds
// for the widget the view draws through, which the view makes anew when its
// page changes.
class QWebEngineView;

namespace WebTabStop {

// Makes Tab stop at `view` (`stop`) or pass it by. Main thread.
void set(QWebEngineView* view, bool stop);
// What set() last chose for `view`; a view never set is a stop.
bool isStop(const QWebEngineView* view);

} // namespace WebTabStop
