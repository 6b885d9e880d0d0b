#pragma once
// What the audio reader says of a file it cannot read: the text a pane is
// expected to show for that file.
#include "audio/AudioFile.h"

#include <QString>

// The description of the error Sound::read raises for `path`; empty when it
// reads the file.
inline QString readerMessage(const QString& path)
{
    try {
        Sound::read(path);
    } catch (const Sound::Error& e) {
        return e.description();
    }
    return {};
}
