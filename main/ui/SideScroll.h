#pragma once
// What the horizontally scrolling strips (tab bar, chain diagram) share: the
// see-through scroll area around their track, the offset limits, the least
// scroll that shows an item, and the wheel rule (a purely vertical wheel or
// swipe scrolls the strip sideways).
class QScrollArea;
class QObject;
class QWheelEvent;
class QWidget;

namespace SideScroll {

// Pixels of one notch of a wheel that reports no precise deltas.
constexpr double wheelLine = 10;

// The strip's new horizontal offset after `e`, from `current`, kept within
// 0…maximum. A purely vertical event (no horizontal delta, some vertical)
// moves it by the vertical delta: the raw pixels of a trackpad, or
// wheelLine × notches of a wheel; upwards moves towards the start. Any other
// event moves it the same way by its horizontal delta.
int offsetAfter(const QWheelEvent* e, int current, int maximum);

// A frameless scroll area in `parent` around `track`, without scroll bars or
// focus, sizing the track to its contents, with nothing of it filling a
// background. Wheel events on its viewport go to `wheelFilter`'s event filter.
QScrollArea* makeArea(QWidget* track, QWidget* parent, QObject* wheelFilter);

// The largest offset of `area`: track width − visible width, at least 0.
int maxOffset(const QScrollArea* area);

// The offset nearest to `current` at which the span left…right of the track
// lies inside a view `visible` wide.
int revealing(int left, int right, int current, int visible);

} // namespace SideScroll
