#pragma once
// Our own playback stream on the PulseAudio sound server (or PipeWire's
// PulseAudio service) for the track player: interleaved float frames at the
// file's own rate and channel count (see SoundOutput.h).
//
// Each output holds a connection of its own, made on its own thread when it
// is opened, so an output opened after the server has restarted reaches the
// new server. When the server goes away, or stops answering while the stream
// plays, the output reports failed() and takes no more.
//
// Built without libpulse, open() always answers nothing.
#include "audio/SoundOutput.h"

#include <memory>

namespace PulseOutput {
// Starts opening a stream whose buffer holds about `bufferSeconds` ahead of
// the speaker, and answers at once. It fails when there is no server or the
// server refuses. A server that takes the connection and does not answer is
// waited for, however long, while the output is kept: it reports
// unanswered() after a second, and opens once the server answers.
std::unique_ptr<SoundOutput> open(int rate, int channels, double bufferSeconds);
// Whether this build has our own stream at all.
bool available();
} // namespace PulseOutput
