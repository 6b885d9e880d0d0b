#pragma once
// Work the launch needs a little later, begun on other threads as soon as the
// application object exists, so that it is done, or nearly, when the GUI
// thread comes to it instead of holding up the window and the service page:
// - the session bus connection: the accessibility bridge asks for it as the
//   event loop starts and waits until it is made (where no bus runs, until a
//   helper process started to look for one has given up);
// - the logo and the window icon's pictures (AppInfo::logo, iconImages).
// Each is made once; a first use on the GUI thread while it is being made
// waits for that one.
namespace LaunchWarmUp {

void start();

} // namespace LaunchWarmUp
