#pragma once
// The application's identity: its logo and its display version, read by the
// launch splash, the About page, the partner bar, the update check and the
// crash log. Both are worked out once, on first use.
#include <QImage>
#include <QList>
#include <QString>

namespace AppInfo {

// The compiled-in resource ":/logo.png"; when it is missing or unreadable, the
// application's window icon (a null image when there is none). Safe from any
// thread; worked out on another thread the window icon is not looked at.
const QImage& logo();

// The image at `resource`, or the application's window icon when that cannot
// be read (a null image when there is none either). logo() is this for
// logoResource, worked out once.
QImage loadLogo(const QString& resource);

// The logo at the sizes desktops show a window's icon at (16 to 256 points
// square), each scaled down smoothly from logo(), worked out once. A window
// hands the X server every picture of its icon; the logo's own 512 × 512
// alone is a megabyte sent as the window is made. Safe from any thread.
const QList<QImage>& iconImages();

// "v" + the version baked into the build, or "dev" for a build without one.
const QString& version();

// The display form of a version string: "v" + it when it is non-empty after
// trimming, otherwise "dev".
QString displayVersion(const QString& shortVersion);

// Where the logo is read from.
inline constexpr const char* logoResource = ":/logo.png";

} // namespace AppInfo
