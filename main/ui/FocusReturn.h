#pragma once
// The keyboard comes back when a window of ours closes: a dialog, an alert,
// a sheet or the settings window that goes gives the keyboard back to the
// window it was opened from and to the control that had it there, with that
// control's focus mark as it was. A window manager does this for windows it
// knows to belong together; without one (or with one that leaves the focus
// on the desktop) no window would have the keyboard, and Tab would do
// nothing until a click.
//
// Menus, pop-up lists and tool tips are not windows in this sense: a menu
// gives the keyboard back itself.

namespace FocusReturn {

// Installs the rule application-wide, once (again does nothing). Needs the
// application object.
void install();

} // namespace FocusReturn
