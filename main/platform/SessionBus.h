#pragma once
// The session bus, connected to once as the program starts (the connection is
// kept for the life of the process: the accessibility bridge, the file
// manager and the notifications all use it).
//
// Where no bus address is set, no bus socket lies in the runtime folder and no
// dbus-launch is installed, there is no session bus to be found, yet the D-Bus
// library would still copy the whole process to start that missing helper,
// and wait for the copy to give up (some 50 ms, with the GUI thread waiting
// as the event loop starts, or every thread slowed while the copy lives).
// There the lookup is pointed at the runtime folder's bus socket instead, and
// fails at once, as it would have failed anyway; the program's environment is
// as it was afterwards.
#include <QByteArray>
#include <QString>

namespace SessionBus {

// Main thread, after the application object exists and before any other
// thread uses D-Bus. Answers whether a session bus was reached.
bool connect();

// True when the D-Bus library would start dbus-launch to find the bus and
// none is installed: no DBUS_SESSION_BUS_ADDRESS, no "bus" socket in
// `runtimeFolder` (empty: none) and no dbus-launch on the search path
// `searchPath` (colon-separated) nor in /usr/bin.
bool lookupIsFutile(const QByteArray& address, const QString& runtimeFolder, const QString& searchPath);

} // namespace SessionBus
