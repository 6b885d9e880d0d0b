#pragma once
// One read of a record box: its files analysed one after another on the
// calling thread (a worker), the readable ones kept in box order. The DJ pane
// runs it through its run host and shows what it reports.
//
// One stop token, of two strengths (platform/StopToken.h): stopAfterCurrent()
// (the pane's "Stop") lets the file in hand finish and begins no other;
// stop() (the pane going away, the application quitting) also ends the
// analysis of the file in hand within half a second of work, and that file
// is left out.
//
// A file that cannot be read (the reader's error, or no samples) is a
// failure of that file alone: it is left out of the set and listed in
// `failed` with the reason. Anything else an analysis throws is no failure of
// one file and ends the read with it.
#include "dj/Records.h"
#include "platform/StopToken.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <vector>

namespace DJ {

struct BoxRead {
    // A file left out, and why, as the user reads it.
    struct Failed {
        QUrl file;
        QString reason;
    };
    std::vector<Analysis> found; // the readable files, in box order
    std::vector<Failed> failed;  // the unreadable ones, in box order
    int count = 0;               // files in the box
    int started = 0;             // files whose analysis was begun
    bool stopped = false;        // ended before its last file was done
};

// The analysis of one file; DJ::analyse unless a caller hands in another.
// Throws Failure or Sound::Error for a file that cannot be read, Stopped
// when the token is stopped part way.
using FileAnalyser = std::function<Analysis(const QUrl& file, const StopToken& stop)>;
// Called on the reading thread before each file: its place from 0, the box's size, the file.
using BoxProgress = std::function<void(int index, int count, const QUrl& file)>;

BoxRead readBox(const QList<QUrl>& files, const StopToken& stop, const BoxProgress& progress = {},
                const FileAnalyser& analyser = {});

} // namespace DJ
