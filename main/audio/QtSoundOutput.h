#pragma once
// Qt's sound output (a QAudioSink on the default device) as the track
// player's stream, where our own PulseAudio stream cannot be had (see
// SoundOutput.h).
//
// Every call into Qt's sound system (finding the device, making, starting,
// feeding and stopping its sink) runs on one thread kept for them, never on
// the caller's: Qt's backend can wait without end for a sound server that
// does not answer. While one opening still waits there, no other is started.
// Such a wait never holds up the process's end: a thread still held up when
// the application object goes is left behind, and the process ends without
// tearing down its static objects (Qt Multimedia's would wait for it).
#include "audio/SoundOutput.h"

#include <memory>

namespace QtSoundOutput {
// Starts opening the default device for `rate` and `channels` (float
// samples; the device's own format when it does not take those) with a
// buffer of about `bufferSeconds`, and answers at once. Nothing when an
// earlier opening has not come back yet.
std::unique_ptr<SoundOutput> open(int rate, int channels, double bufferSeconds);
// An opening asked for has not come back from Qt's sound system yet (the
// server does not answer, or the thread is held up in an earlier call).
bool waiting();
} // namespace QtSoundOutput
