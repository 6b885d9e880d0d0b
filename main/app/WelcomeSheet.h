#pragma once
// The output sheet: a small window (a window-modal dialog of the window it is
// opened over) in which the user picks what the
// program produces by default — the audio format of masters and mixes, the
// MP3 bit rate (only for MP3) and the shape of rendered videos — with a note
// beside each choice of how large a four-minute track or video comes out.
//
// It opens 1.6 s after the first launch and from the menu (both with the
// partner links) and from the settings window (without). Each choice is
// stored the moment it is made. Only the start button ends the first run:
// it sets "welcomeShown", posts outputSettingsChanged and closes the window;
// closing the window otherwise keeps the choices and posts nothing.
//
// The static readers are how the rest of the program reads the defaults.
#include "audio/AudioFile.h"
#include "video/VideoEngine.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class AccentButton;
class FlowStack;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class SegmentBar;

class WelcomeSheet : public QWidget {
    Q_OBJECT
public:
    // Given a parent, a window-modal dialog of the parent's window, centred
    // over it; without one, a window of its own centred on the screen. Not yet
    // shown. Return presses the start button, Escape closes the sheet, and the
    // keyboard starts on the audio format.
    explicit WelcomeSheet(bool showingPartners, QWidget* parent = nullptr);

    static constexpr int windowWidth = 520;
    static constexpr int minimumWindowHeight = 420;
    static constexpr int sideInset = 24;
    // Every video shape is given this many megabytes for four minutes.
    static constexpr double videoMegabytes = 240.0;

    // "welcomeShown": absent means false.
    static bool hasBeenSeen();
    static void setHasBeenSeen(bool seen);

    // Megabytes of a four-minute track in `format` (MP3 at the chosen rate).
    static double fourMinuteMegabytes(Sound::Format format);
    // "about N MB for a four-minute track".
    static QString audioSize(Sound::Format format);
    // "W × H, about 240 MB for four minutes".
    static QString videoSize(VideoEngine::Look::Aspect aspect);

    // Parts, for the owners and tests.
    SegmentBar* audioBar() const { return m_audioBar; }
    SegmentBar* rateBar() const { return m_rateBar; }
    QWidget* rateRow() const { return m_rateRow; }
    SegmentBar* videoBar() const { return m_videoBar; }
    QLabel* audioNote() const { return m_audioNote; }
    QLabel* videoNote() const { return m_videoNote; }
    AccentButton* startButton() const { return m_start; }
    // The partner chips; nullptr when the sheet shows no partner links.
    FlowStack* partnerChips() const { return m_partners; }

Q_SIGNALS:
    // A choice was just stored (the format, the MP3 rate or the video shape):
    // what shows the stored defaults reads them again.
    void choiceStored();

public Q_SLOTS:
    void audioChanged();
    void rateChanged();
    void videoChanged();
    // Opens partner `index`'s link in the browser; nothing for an unknown
    // index or a link that is not a web address.
    void openPartner(int index);
    // The start button: the first run is over.
    void done();

protected:
    void showEvent(QShowEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void refresh();
    void fitHeight();
    int roomHeight() const;
    Sound::Format selectedFormat() const;
    VideoEngine::Look::Aspect selectedAspect() const;

    SegmentBar* m_audioBar = nullptr;
    SegmentBar* m_rateBar = nullptr;
    QWidget* m_rateRow = nullptr;
    SegmentBar* m_videoBar = nullptr;
    QLabel* m_audioNote = nullptr;
    QLabel* m_videoNote = nullptr;
    AccentButton* m_start = nullptr;
    FlowStack* m_partners = nullptr;
    QVBoxLayout* m_column = nullptr;
    QScrollArea* m_scroll = nullptr;
    QPointer<QWidget> m_owner; // the window the sheet was opened over
};
