#pragma once
// Qt's sound output (a QAudioSink on the default device) as the track
// player's stream, where our own PulseAudio stream cannot be had (see
// SoundOutput.h).
//
// Every call into Qt's sound system (finding the device, making, starting,
// feeding and stopping its sink) runs on one thread kept for them, never on
// the caller's: Qt's backend can wait without end for a sound server that
// does not answer. While one opening still waits there, no other is started.
#include "audio/SoundOutput.h"

#include <memory>

namespace QtSoundOutput {
// Starts opening the default device for `rate` and `channels` (float
// samples; the device's own format when it does not take those) with a
// buffer of about `bufferSeconds`, and answers at once. Nothing when an
// earlier opening has not come back yet.
std::unique_ptr<SoundOutput> open(int rate, int channels, double bufferSeconds);
} // namespace QtSoundOutput
