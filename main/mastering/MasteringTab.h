#pragma once
// The mastering pane of the tools column. The user picks one audio file, a
// folder of audio files, or lets the pane take the track selected in the
// files pane; the pane measures the file in the background (integrated
// loudness, true peak, loudness range), says in one line whether it is
// peaking, very loud or healthy, and fills a table with what each of the
// sixteen publishing targets will do to it. Below that the user picks a
// target platform and an output format and masters a copy of the file, or of
// every file of the folder one after another, with the pane's voice tag,
// into an output folder the pane remembers.
#include "ui/PrimaryAction.h"
#include "mastering/Master.h"
#include "mastering/MasteringRun.h"
#include "mastering/PlatformModel.h"
#include "mastering/Platforms.h"
#include "ui/RunHost.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class AccentButton;
class ElidedLabel;
class PopUpButton;
class QAbstractTableModel;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QScrollArea;
class QTableView;
class Spinner;
class TextButton;
class WatermarkPanel;

class MasteringTab : public QWidget, public PrimaryAction {
    Q_OBJECT
public:
    explicit MasteringTab(QWidget* parent = nullptr);
    ~MasteringTab() override;

    // ---- What the main window and the automation pane use -----------------
    // Each time the pane is shown: adopts the files pane's track and shows the
    // output folder.
    void refresh();

    struct Choice {
        Master::Platform platform;
        Sound::Format format;
    };
    // The platform and format chosen in the pickers; none when either picker
    // has nothing chosen.
    std::optional<Choice> currentChoice() const;

    // The pane's button pressed by command: starts a mastering run when the
    // button could start one, or asks the running one to stop.
    void performPrimaryAction() override;

    // Where masters go: the "masteringOutputFolder" setting when it holds a
    // folder that exists or can be made, else the save folder's "Mastered"
    // folder (not created here).
    static QString outputFolder();

    // ---- Actions of the pane's controls -----------------------------------
    void chooseTrack();
    void chooseBatch();
    void chooseOutput();
    void masterCopy();

    // What confirming a choice in the three file panels does.
    void takeFile(const QString& path);
    void takeFolder(const QString& folder);
    void takeOutputFolder(const QString& folder);

    // ---- State, for the pane's own tests -----------------------------------
    bool isRunning() const { return running_; }
    // The newest measurement has not reported yet.
    bool isMeasuring() const { return measuring_; }
    // Measurements still working, including overtaken ones whose result will be dropped.
    bool hasMeasurementsGoing() const { return measures_.isRunning(); }
    const QStringList& queue() const { return queue_; }
    const std::optional<QString>& source() const { return source_; }
    const std::optional<Sound::Reading>& reading() const { return reading_; }

    ElidedLabel* pathLabel() const { return pathLabel_; }
    QLabel* readout() const { return readout_; }
    QLabel* verdict() const { return verdict_; }
    QTableView* table() const { return table_; }
    AccentButton* masterButton() const { return masterButton_; }
    PopUpButton* targetPicker() const { return targetPicker_; }
    PopUpButton* formatPicker() const { return formatPicker_; }
    Spinner* spinner() const { return spinner_; }
    ElidedLabel* fromLabel() const { return fromLabel_; }
    ElidedLabel* toLabel() const { return toLabel_; }
    ElidedLabel* queueLabel() const { return queueLabel_; }
    QProgressBar* progress() const { return progress_; }
    // Which file the run is mastering, under the button.
    ElidedLabel* runLabel() const { return runLabel_; }
    // What the run did, under the button: a line per file as it is done (the
    // master written, or why not) and, for a batch, the summary at the end.
    // Kept until the next run starts.
    QPlainTextEdit* runResults() const { return runResults_; }
    const Master::MasteringRun* run() const { return run_.get(); }
    QScrollArea* scrollArea() const { return scroll_; }

Q_SIGNALS:
    // A measurement's result (or failure) has been shown.
    void measured();
    // A run starts mastering the file at `index` of its list.
    void masteringFile(int index, const QString& file);
    // A mastering run has ended (also after a stop).
    void runFinished();

private:
    void addResult(const QString& line);
    void build();
    QWidget* buildSourceCard();
    QWidget* buildMeasuredCard();
    QWidget* buildPlatformCard();
    QWidget* buildMasterCard();
    QWidget* buildOutputCard();
    QWidget* card(const QString& title, QWidget* content);
    void adoptSelection();
    void analyse(const QString& file);
    void updateEnabled();
    void updateSpinner();
    void showOutputFolder();
    void showStoredFormat();
    void fileStarts(const Master::MasteringRun::Progress& progress);
    void runEnds(const Master::MasteringRun::Summary& summary);

    // Fields in the order the pane is described.
    ElidedLabel* pathLabel_ = nullptr;
    QLabel* readout_ = nullptr;
    QLabel* verdict_ = nullptr;
    QTableView* table_ = nullptr;
    AccentButton* masterButton_ = nullptr;
    WatermarkPanel* watermarkPanel_ = nullptr;
    PopUpButton* targetPicker_ = nullptr;
    PopUpButton* formatPicker_ = nullptr;
    Spinner* spinner_ = nullptr;
    ElidedLabel* fromLabel_ = nullptr;
    ElidedLabel* toLabel_ = nullptr;
    std::optional<QString> source_;
    QStringList queue_;
    std::unique_ptr<Master::MasteringRun> run_;
    bool running_ = false;
    QProgressBar* progress_ = nullptr;
    ElidedLabel* queueLabel_ = nullptr;
    ElidedLabel* runLabel_ = nullptr;
    QPlainTextEdit* runResults_ = nullptr;
    // The user picked a format here: the stored one no longer replaces it.
    bool formatPicked_ = false;
    std::optional<Sound::Reading> reading_;

    QScrollArea* scroll_ = nullptr;
    PlatformModel* model_ = nullptr;
    bool measuring_ = false;

    // Last, so they go first: their jobs use run_ and the pane.
    RunHost runs_;     // the mastering run
    // Measurements of the chosen file. A new choice abandons the one going,
    // so a slow file cannot overwrite a later choice.
    RunHost measures_;
};
