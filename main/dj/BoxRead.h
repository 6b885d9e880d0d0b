#pragma once
// One read of a record box: its files analysed one after another on the
// calling thread (a worker), the readable ones kept in box order. The DJ pane
// runs it through its run host and shows what it reports.
//
// Two stops, for the two ways a read ends early: `stopBetween` (the pane's
// "Stop") is asked before each file and lets the file in hand finish; `stop`
// (the pane going away, the application quitting) is asked before each file
// too and is handed to the analysis, which ends the file in hand within half
// a second of work. A file that cannot be read, or whose analysis was
// stopped, is left out without a word.
#include "dj/Records.h"
#include "platform/StopToken.h"

#include <QList>
#include <QUrl>

#include <functional>
#include <vector>

namespace DJ {

struct BoxRead {
    std::vector<Analysis> found; // the readable files, in box order
    int count = 0;               // files in the box
    int started = 0;             // files whose analysis was begun
    bool stopped = false;        // ended before its last file was begun
};

// The analysis of one file; DJ::analyse unless a caller hands in another.
using FileAnalyser = std::function<Analysis(const QUrl& file, const StopToken& stop)>;
// Called on the reading thread before each file: its place from 0, the box's size, the file.
using BoxProgress = std::function<void(int index, int count, const QUrl& file)>;

BoxRead readBox(const QList<QUrl>& files, const StopToken& stop, const BoxProgress& progress = {},
                const std::function<bool()>& stopBetween = {}, const FileAnalyser& analyser = {});

} // namespace DJ
