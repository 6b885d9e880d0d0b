#pragma once
// One line of the automation pipeline's checklist: what must hold before a
// run, how to fix it (the pane the fix button selects), and a grey note.
#include <QString>

#include <functional>
#include <optional>

struct Prerequisite {
    QString title;              // the checklist line
    QString fix;                // the fix button's title
    std::optional<int> tab;     // the pane the fix button selects; none: no fix button
    std::function<bool()> isMet;
    std::function<QString()> detail;
    bool onlyWhenDownloading = false; // applies only while the run reads the service library
};
