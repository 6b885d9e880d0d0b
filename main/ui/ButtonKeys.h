#pragma once
// Return and Enter press the focused button, as Space does, in every window
// of the application. A button that has a use of its own for the key (a tab,
// a menu chip) keeps it; so do dialogs, whose default and auto-default
// buttons answer Return by their own rules, and text fields.

namespace ButtonKeys {

// Installs the rule application-wide, once (again does nothing). Needs the
// application object.
void install();

} // namespace ButtonKeys
