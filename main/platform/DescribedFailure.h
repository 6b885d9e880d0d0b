#pragma once
// What the user reads when a run or a step ends on an exception. The
// project's own failures carry their text for the user (DescribedFailure);
// describe() turns whatever was thrown into words, the one way every pane,
// run and log does it.
#include <QString>

#include <exception>

// A failure whose description is the user's text, in the words its type
// gives (fixed English, or the interface's language where that type says
// so): Sound::Error, DJ::Failure, VideoEngine::Failure. A stop is no
// failure: it is thrown as Stopped (platform/StopToken.h).
class DescribedFailure : public std::exception {
public:
    virtual QString description() const = 0;
    // The name of the file the description names, as it stands there; empty
    // when it names none. A line too narrow for the whole description cuts
    // this name and keeps the words around it (the cause) whole.
    virtual QString fileName() const { return {}; }
};

// The user's words for what was thrown: a DescribedFailure's description();
// "Stopped." (Stopped::text()) for a stop; "Not enough memory." for a
// std::bad_alloc; any other standard exception's what(); "Unknown error."
// for anything else, an exception without words, or no exception at all.
// Any thread.
QString describe(const std::exception_ptr& failure);

// The fileName() of what was thrown when it is a DescribedFailure; empty for
// anything else. Any thread.
QString describedFileName(const std::exception_ptr& failure);
