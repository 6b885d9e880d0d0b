#pragma once
// Work the launch needs a little later, begun on other threads as soon as the
// application object exists, so that it is done, or nearly, when the GUI
// thread comes to it instead of holding up the window and the service page:
// the logo and the window icon's pictures (AppInfo::logo, iconImages), read
// and scaled. They are made once; a first use on the GUI thread while they
// are being made waits for that one.
namespace LaunchWarmUp {

void start();

} // namespace LaunchWarmUp
