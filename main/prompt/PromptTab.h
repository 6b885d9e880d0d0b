#pragma once
// The "Dadide Zorida" pane: the prompt on show (style and idea), five chips
// that lock or free its genre, era, mood, voice kind and tempo for the next
// roll, the Roll button, and a history of earlier prompts that can be copied,
// saved to a text file, cleared or put back on screen. The history lives in
// the setting "promptHistory" as a list of {style, idea} maps, newest first,
// at most 200. Main thread only.
#include "prompt/Prompt.h"
#include "ui/PrimaryAction.h"

#include <QList>
#include <QWidget>

class AccentButton;
class ElidedLabel;
class FlowStack;
class MenuChip;
class PromptHistoryModel;
class QLabel;
class QListView;
class QScrollArea;
class TextButton;
class ToggleChip;

class PromptTab : public QWidget, public PrimaryAction {
    Q_OBJECT
public:
    explicit PromptTab(QWidget* parent = nullptr);
    ~PromptTab() override;

    static constexpr int historyLimit = 200;
    static inline const QString historyKey = QStringLiteral("promptHistory");
    static inline const QString fileName = QStringLiteral("Veloran prompts.txt");

    // Rolls when no prompt is on show (the crate gave none), else nothing.
    void refresh();
    void performPrimaryAction() override;

    // A count for the count line: "2.4 billion", "999999".
    static QString readable(qint64 n);
    // The text "Save…" writes for `entries`: "1. style\n   idea", one blank line between.
    static QString fileText(const QList<Prompt::Result>& entries);

    const Prompt::Result& current() const { return current_; }
    const QList<Prompt::Result>& kept() const;
    const Prompt::Locks& locks() const { return locks_; }
    // Sets the user's locks directly (tests) and shows them; no roll.
    void setLocks(const Prompt::Locks& locks);

    // Replaces the random draws and the raw tempo (tests); empty: the system's.
    void setRandomSources(Prompt::Source source, Prompt::TempoSource tempo);

    // The parts a test reads or drives.
    QLabel* styleText() const { return styleText_; }
    QLabel* ideaText() const { return ideaText_; }
    MenuChip* genreChip() const { return genreChip_; }
    ToggleChip* eraChip() const { return eraChip_; }
    ToggleChip* moodChip() const { return moodChip_; }
    ToggleChip* voiceChip() const { return voiceChip_; }
    ToggleChip* tempoChip() const { return tempoChip_; }
    ElidedLabel* countLabel() const { return countLabel_; }
    ElidedLabel* historyCount() const { return historyCount_; }
    QLabel* emptyHistory() const { return emptyHistory_; }
    QListView* keptList() const { return keptList_; }
    // The selected history row, or -1.
    int selectedRow() const;
    void selectRow(int row);

public Q_SLOTS:
    void roll();
    // For the era, mood, voice and tempo chips; any other sender changes nothing.
    void chipToggled(ToggleChip* chip);
    void genreChosen();
    void copyCurrent();
    void copyKept();
    void copyEverything();
    void saveToFile();
    // Writes the history to `path` (atomically). On failure an alert shows the
    // file system's reason and nothing is revealed; on success the file is
    // shown in the file manager. Answers whether it was written.
    bool saveTo(const QString& path);
    void clearKept();
    void restoreSelected();
    void loadHistory();

private:

    void build();
    QWidget* buildPromptCard();
    QWidget* buildHistoryCard();
    void remember(const Prompt::Result& prompt);
    void saveHistory();
    void showPrompt();
    void showChips();
    void showHistoryCount();
    static void copy(const QString& text);

    QLabel* styleText_ = nullptr;
    QLabel* ideaText_ = nullptr;
    MenuChip* genreChip_ = nullptr;
    ToggleChip* eraChip_ = nullptr;
    ToggleChip* moodChip_ = nullptr;
    ToggleChip* voiceChip_ = nullptr;
    ToggleChip* tempoChip_ = nullptr;
    QLabel* hint_ = nullptr;
    AccentButton* rollButton_ = nullptr;
    QListView* keptList_ = nullptr;
    PromptHistoryModel* model_ = nullptr;
    ElidedLabel* countLabel_ = nullptr;
    ElidedLabel* historyCount_ = nullptr;
    QLabel* emptyHistory_ = nullptr;
    QScrollArea* scroll_ = nullptr;

    Prompt::Result current_;
    Prompt::Locks locks_;

    Prompt::Source source_;
    Prompt::TempoSource tempoSource_;
};
