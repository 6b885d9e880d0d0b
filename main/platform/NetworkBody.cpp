/*
 * Carries out the caps on network bodies. announced() reads Content-Length so that admits() can
 * refuse a body before any of it is read. take() appends bytes only while they fit the cap, and
 * refuse() drops the body for good. A process-wide atomic records the largest body any Capped has
 * held.
 */
#include "platform/NetworkBody.h"

#include <QNetworkReply>

#include <algorithm>
#include <atomic>

namespace {
// Shared by every Capped in the process. Only take() raises it and only resetPeak() lowers it.
std::atomic<qint64> peak { 0 };
}

namespace NetworkBody {

QString tooLarge(qint64 capMB) { return QStringLiteral("too large (more than %1 MB)").arg(capMB); }

std::optional<qint64> announced(const QNetworkReply* reply)
{
    if (!reply->hasRawHeader("Content-Length"))
        return std::nullopt;
    bool ok = false;
    // A value that is not a number, or is negative, counts as no announcement, so only take()
    // checks that body.
    const qint64 length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
    if (!ok || length < 0)
        return std::nullopt;
    return length;
}

bool headersIn(const QNetworkReply* reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

void abortSoon(QNetworkReply* reply)
{
    QMetaObject::invokeMethod(
        reply,
        [reply] {
            // Checked when the queued call runs, so a reply that ended meanwhile is left alone.
            if (!reply->isFinished())
                reply->abort();
        },
        Qt::QueuedConnection);
}

Capped::Capped(qint64 capMB)
    : m_capMB(capMB)
{
}

bool Capped::admits(const QNetworkReply* reply)
{
    if (m_over)
        return false;
    // A length equal to the cap passes: a cap of 5 admits 5000000 bytes and refuses 5000001.
    if (const auto length = announced(reply); length && *length > bytesOf(m_capMB))
        refuse();
    return !m_over;
}

bool Capped::take(QIODevice* from)
{
    if (m_over)
        return false;
    const qint64 available = from->bytesAvailable();
    if (available <= 0)
        return true;
    // What is there beyond the room left is never appended: the body stays
    // within the cap all the way.
    if (available > bytesOf(m_capMB) - m_body.size()) {
        refuse();
        return false;
    }
    m_body += from->read(available);
    const qint64 held = m_body.size();
    qint64 seen = peak.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads `seen`, so the loop also ends once another thread
    // has stored a larger peak.
    while (held > seen && !peak.compare_exchange_weak(seen, held, std::memory_order_relaxed)) {
    }
    return true;
}

void Capped::refuse()
{
    m_over = true;
    // Lets go of the bytes held so far.
    m_body = QByteArray();
}

qint64 Capped::peakHeld() { return peak.load(std::memory_order_relaxed); }
void Capped::resetPeak() { peak.store(0, std::memory_order_relaxed); }

} // namespace NetworkBody
