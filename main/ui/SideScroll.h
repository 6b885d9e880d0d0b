#pragma once
// Wheel handling shared by the horizontally scrolling strips (tab bar, chain
// diagram): a purely vertical wheel or swipe scrolls the strip sideways.
class QWheelEvent;

namespace SideScroll {

// Pixels of one notch of a wheel that reports no precise deltas.
constexpr double wheelLine = 10;

// The strip's new horizontal offset after `e`, from `current`, kept within
// 0…maximum. A purely vertical event (no horizontal delta, some vertical)
// moves it by the vertical delta: the raw pixels of a trackpad, or
// wheelLine × notches of a wheel; upwards moves towards the start. Any other
// event moves it the same way by its horizontal delta.
int offsetAfter(const QWheelEvent* e, int current, int maximum);

} // namespace SideScroll
