#pragma once
// The one gate a name passes before it becomes a path. A name that came from
// outside the folder's own listing (given by the service, typed by the user,
// read back from a record or list the app keeps) may only ever name one
// entry of the folder it is meant for:
//   - not empty, not "." or "..";
//   - no "/" and no NUL (one path component, nothing above or below it);
//   - no leading dot (hidden names are the app's own: its records and
//     temporaries, which a name from outside must never reach);
//   - at most 255 bytes as the file system spells it, with room left for
//     what the caller appends (a stem's " lyrics.txt", an extension).
// Pure functions; any thread.
#include <QString>

#include <optional>

namespace FileName {

// The longest name a Linux file system takes, in bytes.
constexpr qsizetype maxBytes = 255;

enum class Fault {
    none,
    empty,
    dots,      // "." or ".."
    separator, // a "/" or a NUL
    hidden,    // a leading dot
    tooLong,   // more bytes than the limit leaves
};

// Why `name` cannot be one entry of a folder (Fault::none when it can), with
// `reserveBytes` kept free below the limit for a suffix the caller adds.
Fault fault(const QString& name, qsizetype reserveBytes = 0);
inline bool isPlain(const QString& name, qsizetype reserveBytes = 0) { return fault(name, reserveBytes) == Fault::none; }

// The fault in words, for a log line or a report: "is empty", "has a \"/\"",
// "starts with a dot" and so on (fixed English).
QString describe(Fault fault);

// `folder` + "/" + `name` when `name` passes the gate; nothing otherwise.
std::optional<QString> inFolder(const QString& folder, const QString& name, qsizetype reserveBytes = 0);

// Making a name from outside fit the gate (titles from the service, names a
// page suggests), the same way wherever it is done:

// `name` without the dots and the white space it begins with, taken off as
// often as they alternate (" .x", ". .x", U+3000 ".x"), so it never starts
// with a dot: a hidden name would hide the file and could take the form of
// the app's own records and temporaries.
QString withoutLeadingDots(const QString& name);

// `name` without the characters that are not shown but change how it reads:
// the C0 and C1 controls, DEL, the direction controls (U+202A to U+202E,
// U+2066 to U+2069), with which "U+202E gnp.3pm" shows as a name ending in
// ".mp3", and the direction marks (U+200E, U+200F, U+061C). The line and
// paragraph separators (U+2028, U+2029) become a space: a name is one line,
// and a text that reads it back line by line would cut it there.
QString withoutControls(const QString& name);

} // namespace FileName
