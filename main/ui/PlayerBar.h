#pragma once
// The transport strip under a pane: artwork, title, a status line, elapsed and
// total clocks, a scrub bar, and previous, play/pause and next buttons. It
// knows nothing of the player: clicks go out through the callbacks, and the
// owner keeps the look in step with its player through show…(), idle() and
// tick().
//
// The status line is never cut: a note longer than its place (a track that
// is gone, no sound) wraps onto further lines and the bar grows to show it
// whole; heightForWidth() gives the bar's height at a width.
#include <QImage>
#include <QWidget>

#include <functional>

class CardView;
class ElidedLabel;
class QAbstractButton;
class QLabel;
class ScrubBar;

class PlayerBar : public QWidget {
    Q_OBJECT
public:
    explicit PlayerBar(QWidget* parent = nullptr);

    using QWidget::show;
    // A loaded track: its name, artwork (the placeholder when null), length
    // and whether it plays. Leaves the elapsed clock and the scrub bar alone.
    void show(const QString& name, const QImage& artwork, double duration, bool playing);
    // With true: "Nothing playing" and the idle look; with false nothing changes.
    void showNothing(bool nothing);
    // A track without an audio file: its name, a note saying so, the idle look.
    void showSilent(const QString& name);
    // A track whose file was moved or deleted: its name, a note saying so,
    // the idle look.
    void showGone(const QString& name);
    // A track whose file could not be played: its name, the player's words
    // for why ("not a regular file", …), the idle look.
    void showUnplayable(const QString& name, const QString& why);
    // With true: the status line says the sound output went away (the track
    // plays on silently). With false: a status line saying so goes back to
    // "Playing"; any other is left alone.
    void showSoundLost(bool lost);
    // The same for no sound output at all (none could be opened).
    void showNoSound(bool none);
    // The same for a sound server that is there and does not answer.
    void showNotAnswering(bool notAnswering);
    // Placeholder art, both clocks "0:00", an empty track, play/pause disabled.
    // Title and status stay as they are.
    void idle();
    // The elapsed clock at `position` seconds and the scrub bar at
    // position / length (0 when the length is not above 0).
    void tick(double position, double length);

    // "m:ss" of whole seconds, minutes unlimited; "0:00" for a negative or
    // non-finite value.
    static QString clock(double seconds);
    // The picture shown without artwork: a note in the muted colour.
    static const QImage& placeholder();

    std::function<void()> onPlayPause;
    std::function<void()> onPrevious;
    std::function<void()> onNext;
    std::function<void(double)> onSeek;

    // The parts, for the owner's layout and for tests.
    CardView* plate() const { return m_plate; }
    ElidedLabel* title() const { return m_title; }
    // The status line: one line, or as many as a note needs.
    QLabel* detail() const { return m_detail; }
    QLabel* elapsed() const { return m_elapsed; }
    QLabel* total() const { return m_total; }
    ScrubBar* scrub() const { return m_scrub; }
    QAbstractButton* previous() const { return m_previous; }
    QAbstractButton* playPause() const { return m_playPause; }
    QAbstractButton* next() const { return m_next; }
    // The artwork as shown (the placeholder when there is none).
    QImage art() const;
    // The picture file `path` read at the size the bar shows it (scaled while
    // decoding, so covers of any size are read and none whole). The last one
    // read is kept: asking again for the same file reads nothing.
    QImage cover(const QString& path);
    // The largest side, in device pixels, of a picture from cover().
    int coverSide() const;

protected:
    void resizeEvent(QResizeEvent*) override;
    void changeEvent(QEvent*) override;

private:
    void setPlaySymbol(bool playing, bool enabled);
    // Previous and next point away from play/pause, to their own sides: in a
    // right-to-left layout next stands on the left and points left.
    void pointSkipButtons();
    // Shows `note`; with `on` false, "Playing" in place of that note.
    void showNote(bool on, const QString& note);

    CardView* m_plate = nullptr;
    QWidget* m_art = nullptr;
    ElidedLabel* m_title = nullptr;
    QLabel* m_detail = nullptr;
    QLabel* m_elapsed = nullptr;
    QLabel* m_total = nullptr;
    ScrubBar* m_scrub = nullptr;
    QAbstractButton* m_previous = nullptr;
    QAbstractButton* m_playPause = nullptr;
    QAbstractButton* m_next = nullptr;
    QString m_coverPath;
    QImage m_cover;
};
