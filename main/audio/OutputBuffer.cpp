/*
 * Carries interleaved float frames from the player's thread to a device-feeding thread. The player
 * writes into m_buffer under m_mutex, and each write wakes the feeder. The feeder calls
 * Feeding::step in rounds. Each round takes frames with take(), hands them to a SoundDevice and
 * reports back how many frames the device holds and whether it runs. Capacity counts frames in the
 * buffer and in the device together, which is what writable() limits the player to. Failure,
 * stalls and the format are kept in atomics that SoundOutput reads directly. After close(), step
 * lets the device play out before ending.
 */
#include "audio/OutputBuffer.h"

#include "audio/SoundOutput.h"

#include <algorithm>
#include <cmath>

namespace {
// A device that takes nothing this long while sound waits for it has lost
// its server, whatever it reports (a server that stopped answering keeps its
// connection).
constexpr std::chrono::seconds stallTime{2};
// A server that has not answered an opening for this long is reported as not
// answering (the opening goes on waiting for it).
constexpr std::chrono::nanoseconds answerWait{std::chrono::seconds(1)};
// A closed output's device plays out what it holds for at most this long.
constexpr std::chrono::milliseconds playOutTime{1500};
} // namespace

// Capacity in frames at the current rate; for example, 0.5 s at 48000 Hz gives 24000. opened()
// works it out again if the rate changes.
OutputBuffer::OutputBuffer(int rate, int channels, double capacitySeconds)
    : m_rate(rate), m_channels(channels), m_capacitySeconds(capacitySeconds),
      m_capacity(std::llround(capacitySeconds * rate))
{
}

std::int64_t OutputBuffer::bufferedFrames() const
{
    // Counts only the floats from m_head on, divided by channels: 960 floats with 2 channels are
    // 480 frames.
    return std::int64_t(m_buffer.size() - m_head) / m_channels;
}

std::int64_t OutputBuffer::writable()
{
    std::lock_guard lock(m_mutex);
    // Writes do not check capacity, so buffer plus device can exceed it; the result is then
    // clamped to 0.
    return std::max<std::int64_t>(0, m_capacity - bufferedFrames() - m_inDevice);
}

bool OutputBuffer::write(const float* frames, std::int64_t count)
{
    if (m_failed)
        return false;
    if (count <= 0)
        return true;
    {
        std::lock_guard lock(m_mutex);
        // Set by restart(true): this first write after the restart drops whatever was still
        // unplayed.
        if (m_atReadPoint) {
            // What was left unheard (a fade's tail, silence) gives way.
            m_buffer.clear();
            m_head = 0;
            m_atReadPoint = false;
        }
        // The consumed prefix is erased only once it is at least half the vector, so erasing stays
        // infrequent.
        if (m_head > 0 && m_head >= m_buffer.size() / 2) {
            m_buffer.erase(m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t(m_head));
            m_head = 0;
        }
        m_buffer.insert(m_buffer.end(), frames, frames + count * m_channels);
        m_total += count;
    }
    // Notified after the lock is released; this wakes waitForWork on the feeding thread.
    m_work.notify_one();
    return true;
}

std::int64_t OutputBuffer::queued()
{
    std::lock_guard lock(m_mutex);
    return bufferedFrames() + m_inDevice;
}

std::int64_t OutputBuffer::fadeOut(std::int64_t fadeFrames)
{
    std::lock_guard lock(m_mutex);
    // What the device holds plays as it is; the fade begins with the first
    // frame still here, and what follows it is dropped.
    const int channels = m_channels;
    const std::int64_t held = bufferedFrames();
    const std::int64_t fade = std::min(fadeFrames, held);
    float* at = m_buffer.data() + m_head;
    for (std::int64_t i = 0; i < fade; ++i) {
        // The gain falls to 0 at the last faded frame: with fade 4 the gains are 3/4, 2/4, 1/4 and
        // 0.
        const float gain = float(fade - 1 - i) / float(fade);
        for (int ch = 0; ch < channels; ++ch)
            at[i * channels + ch] *= gain;
    }
    // Frames after the fade are cut off, so the output ends silent.
    m_buffer.resize(m_head + std::size_t(fade) * std::size_t(channels));
    // (What is held may begin before the last restart: none of what followed
    // it is heard then.)
    m_total = std::max<std::int64_t>(0, m_total - (held - fade));
    return m_total;
}

void OutputBuffer::restart(bool atReadPoint)
{
    std::lock_guard lock(m_mutex);
    m_total = 0;
    m_atReadPoint = atReadPoint;
}

void OutputBuffer::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_work.notify_one();
}

void OutputBuffer::opened(int rate, int channels)
{
    {
        std::lock_guard lock(m_mutex);
        if (rate != m_rate || channels != m_channels) {
            m_buffer.clear();
            m_head = 0;
            m_rate = rate;
            m_channels = channels;
            m_capacity = std::llround(m_capacitySeconds * rate);
        }
    }
    // These atomics are set outside the lock; only the format change needs m_mutex.
    m_unanswered = false;
    m_askingSinceNs = 0;
    m_opening = false;
}

std::int64_t OutputBuffer::steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool OutputBuffer::unanswered() const
{
    if (m_unanswered)
        return true;
    const std::int64_t since = m_askingSinceNs;
    // Outside an explicit stall, the server counts as unanswered only while opening, and only when
    // a server call has been pending for at least answerWait.
    return m_opening && since != 0 && steadyNs() - since >= answerWait.count();
}

void OutputBuffer::fail()
{
    m_failed = true;
    m_running = false;
    m_opening = false;
}

std::int64_t OutputBuffer::take(std::vector<float>& to, std::int64_t max)
{
    std::lock_guard lock(m_mutex);
    const std::int64_t n = std::min(max, bufferedFrames());
    if (n <= 0) {
        to.clear();
        return 0;
    }
    const auto from = m_buffer.begin() + std::ptrdiff_t(m_head);
    to.assign(from, from + std::ptrdiff_t(n * m_channels));
    m_head += std::size_t(n) * std::size_t(m_channels);
    // Once everything has been consumed, the vector is reset instead of being compacted later.
    if (m_head == m_buffer.size()) {
        m_buffer.clear();
        m_head = 0;
    }
    return n;
}

std::int64_t OutputBuffer::buffered()
{
    std::lock_guard lock(m_mutex);
    return bufferedFrames();
}

bool OutputBuffer::closing()
{
    std::lock_guard lock(m_mutex);
    return m_closing;
}

void OutputBuffer::waitForWork(std::chrono::milliseconds most)
{
    std::unique_lock lock(m_mutex);
    // This may return on timeout or spuriously; the caller simply runs its next round.
    m_work.wait_for(lock, most);
}

bool Feeding::step(OutputBuffer& buffer, SoundDevice& device)
{
    if (device.broken()) {
        buffer.fail();
        return false;
    }
    const int channels = buffer.m_channels;
    // The device ran dry although sound was waiting for it: this thread or
    // the server did not get the processor for as long as the device holds.
    if (const int dry = device.dryRuns(); dry != m_dryRuns) {
        // A dry run counts as starvation only when sound was waiting here; an empty stream running
        // dry is not counted.
        if (!m_left.empty() || buffer.buffered() > 0)
            ++buffer.m_starved;
        m_dryRuns = dry;
    }
    std::int64_t room = device.room();
    std::int64_t moved = 0;
    auto hand = [&](std::vector<float>& frames) {
        // Hands over at most the device's room. Taken frames are erased from the front, and room
        // and moved are updated for the next hand-over.
        const std::int64_t n = std::min<std::int64_t>(room, std::int64_t(frames.size()) / channels);
        if (n <= 0)
            return true;
        const std::int64_t took = device.put(frames.data(), n);
        if (took < 0)
            return false;
        frames.erase(frames.begin(), frames.begin() + std::ptrdiff_t(took * channels));
        room -= took;
        moved += took;
        return true;
    };
    if (!hand(m_left)) {
        buffer.fail();
        return false;
    }
    // New frames are taken only once m_left is empty, so frames keep their order. Whatever the
    // device did not take is kept in m_left for later rounds.
    if (m_left.empty() && room > 0 && buffer.take(m_block, room) > 0) {
        const bool ok = hand(m_block);
        m_left.insert(m_left.end(), m_block.begin(), m_block.end());
        if (!ok) {
            buffer.fail();
            return false;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    const bool waiting = !m_left.empty() || buffer.buffered() > 0;
    // The stall clock restarts whenever something moved or nothing waits. Waiting sound that moves
    // nothing for stallTime marks the server unanswered and fails the output.
    if (moved > 0 || !waiting)
        m_taken = now;
    else if (now - m_taken > stallTime) {
        buffer.m_unanswered = true;
        buffer.fail();
        return false;
    }
    const std::int64_t held = std::max<std::int64_t>(0, device.held());
    // Frames in m_left count as in the device, so writable() and queued() include them.
    buffer.setInDevice(held + std::int64_t(m_left.size()) / channels);
    buffer.setRunning(device.running());
    if (buffer.closing()) {
        if (!m_closed) {
            m_closed = true;
            m_closedAt = now;
        }
        // The round ends once nothing waits and the device has played out, or at the latest
        // playOutTime after the close was first seen.
        if ((!waiting && device.playedOut()) || now - m_closedAt > playOutTime)
            return false;
    }
    return true;
}

SoundOutput::SoundOutput(std::shared_ptr<OutputBuffer> buffer) : m_buffer(std::move(buffer)) {}

// Closing only marks the buffer; the feeding side then plays out and ends on its own rounds.
SoundOutput::~SoundOutput() { m_buffer->close(); }

bool SoundOutput::opening() const { return m_buffer->m_opening; }
bool SoundOutput::failed() const { return m_buffer->m_failed; }
bool SoundOutput::unanswered() const { return m_buffer->unanswered(); }
int SoundOutput::rate() const { return m_buffer->m_rate; }
int SoundOutput::channels() const { return m_buffer->m_channels; }
std::int64_t SoundOutput::writableFrames() { return m_buffer->writable(); }
bool SoundOutput::write(const float* frames, std::int64_t count) { return m_buffer->write(frames, count); }
bool SoundOutput::running() const { return !m_buffer->m_failed && m_buffer->m_running; }
std::int64_t SoundOutput::queuedFrames() { return m_buffer->queued(); }
int SoundOutput::starvedDropouts() const { return m_buffer->m_starved; }
std::int64_t SoundOutput::fadeOut(std::int64_t fadeFrames) { return m_buffer->fadeOut(fadeFrames); }
void SoundOutput::restart(bool atReadPoint) { m_buffer->restart(atReadPoint); }
