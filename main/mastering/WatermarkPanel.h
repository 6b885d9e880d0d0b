#pragma once
// The small editor of one stored voice tag: an on/off check box, the chosen
// tag file with a button to choose another, a level menu, a placement menu
// and an explanation. Each pane that writes audio owns one panel with its own
// id ("master", "dj", "auto"), so each keeps its own tag. The panel holds no
// watermark itself: every change the user makes goes straight into the
// settings, and the panes read it back with stored() when they start work.
#include "mastering/Master.h"
#include "mastering/WatermarkSettings.h"

#include <QWidget>

#include <functional>

class ElidedLabel;
class PopUpButton;
class QLabel;
class TextButton;
class ThemedCheckBox;

class WatermarkPanel final : public QWidget {
    Q_OBJECT
public:
    WatermarkPanel(const QString& id, const QString& explanation, QWidget* parent = nullptr);

    const QString& id() const { return id_; }
    ThemedCheckBox* toggle() const { return toggle_; }
    ElidedLabel* fileLabel() const { return fileLabel_; }
    PopUpButton* levelPicker() const { return levelPicker_; }
    PopUpButton* placePicker() const { return placePicker_; }
    QLabel* note() const { return note_; }

    // Called after every change the user makes, once it has been stored.
    std::function<void()> onChange;

    // Opens the file panel for a tag file (in the save folder).
    void chooseFile();
    // What confirming `path` in that panel does: the file is stored, the tag
    // turned on, the check box checked, then onChange.
    void useFile(const QString& path);

    // The tag file types the file panel offers.
    static const QStringList& tagExtensions();

private:
    void build();
    void updateChrome();
    void changed();
    void store(const Master::Watermark& watermark);

    QString id_;
    ThemedCheckBox* toggle_ = nullptr;
    ElidedLabel* fileLabel_ = nullptr;
    PopUpButton* levelPicker_ = nullptr;
    PopUpButton* placePicker_ = nullptr;
    QLabel* note_ = nullptr;
    TextButton* chooseButton_ = nullptr;
};
