#pragma once
// Records a crash as a plain text file in the save folder's "Veloran logs",
// with anything that looks like a credential masked, and offers to show it on
// the next launch. Nothing is sent anywhere.
#include <QString>
#include <QStringList>
#include <QUrl>

namespace CrashLog {

QUrl folder(); // the save folder + "Veloran logs"

// Installs the handlers (an uncaught C++ exception, fatal signals) and offers
// the last crash report 2.5 s later. Called once at launch.
void install();
// Just the handlers, without the offer (tests and child processes).
void installHandlers();

// Builds, masks and writes the report; remembers its path under "lastCrashLog".
// Answers the path. When the file cannot be written (the old file of that
// name, if any, stays as it was) nothing is remembered and `failure`, when
// given, receives the system's text.
QString write(const QString& name, const QString& reason, const QStringList& stack, QString* failure = nullptr);

QString redact(const QString& text);

// The next-launch offer: "Show me the file" / "Not now".
void offerLast();

// A report written from a signal handler could not be masked then: mask it now
// and remember it for the offer. Part of install(); public for tests.
void adoptPendingReport();

} // namespace CrashLog
