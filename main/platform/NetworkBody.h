#pragma once
// What is read from the network has a cap: every answer the program keeps in
// memory (a page of the service's library, a list of workspaces, the update
// feed) and every file it fetches. An answer that announces more than its
// cap (Content-Length) is refused as soon as its headers are in, before any
// of its bytes is read; one that brings more (a body without a length, or
// lying about it) is cut off at the cap. Both end in the one failure text of
// tooLarge(), whichever comes first: the headers, the bytes or the end.
#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>

class QIODevice;
class QNetworkReply;

namespace NetworkBody {

// The failure of an answer beyond its cap: "too large (more than <capMB> MB)"
// (fixed English; MB are 10^6 bytes).
QString tooLarge(qint64 capMB);

// The cap in bytes.
constexpr qint64 bytesOf(qint64 capMB) { return capMB * 1000000; }

// The length the reply's headers announce (Content-Length), or nothing when
// they announce none (or are not in yet).
std::optional<qint64> announced(const QNetworkReply* reply);

// Whether the reply's headers are in (its status is known).
bool headersIn(const QNetworkReply* reply);

// Aborts the reply from its thread's event loop, unless it has ended (or
// gone) by then. For a reader that refuses an answer from inside one of the
// reply's signals: an end the connection has reported already, queued
// behind that signal, then ends the reply first, and it is not ended twice.
void abortSoon(QNetworkReply* reply);

// A body collected whole, never more than the cap. Not thread-safe: one
// reader, on the reply's thread.
class Capped {
public:
    explicit Capped(qint64 capMB);

    // Checks what the headers announce, once they are in: false when the
    // answer is beyond the cap.
    bool admits(const QNetworkReply* reply);
    // Moves what the device holds into the body: false, and the body let go,
    // once the answer is beyond the cap.
    bool take(QIODevice* from);

    bool over() const { return m_over; }
    qint64 capMB() const { return m_capMB; }
    QString failure() const { return tooLarge(m_capMB); }
    qint64 size() const { return m_body.size(); }
    QByteArray takeBody() { return std::exchange(m_body, QByteArray()); }

    // The most bytes any body held at once since the last reset, in this
    // process: what tests check instead of the process's memory.
    static qint64 peakHeld();
    static void resetPeak();

private:
    void refuse();

    qint64 m_capMB;
    QByteArray m_body;
    bool m_over = false;
};

} // namespace NetworkBody
