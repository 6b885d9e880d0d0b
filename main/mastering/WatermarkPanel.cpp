/*
 * Shows and edits one stored watermark setting, keyed by the panel's id, through
 * WatermarkSettings. Each edit reads the stored value afresh, changes only what its control
 * governs, stores the result, refreshes the file label and pickers, then calls onChange if it is
 * set. The pickers are usable only while the tag is switched on and a file is chosen.
 */
#include "mastering/WatermarkPanel.h"

#include "ui/FilePanel.h"
#include "ui/PaneChrome.h"
#include "ui/PopUpButton.h"
#include "ui/TextButton.h"
#include "platform/L10n.h"
#include "service/Session.h"
#include "ui/ElidedLabel.h"
#include "ui/Labels.h"
#include "ui/Theme.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

WatermarkPanel::WatermarkPanel(const QString& id, const QString& explanation, QWidget* parent)
    : QWidget(parent)
    , id_(id)
{
    toggle_ = new ThemedCheckBox(L10n::t(L10n::Key::wmUseTag));
    toggle_->setWraps(true); // long in some languages: it takes two lines
    // Elided on the left, so the end of the name, with its extension, stays visible.
    fileLabel_ = new ElidedLabel(QString(), Qt::ElideLeft);
    levelPicker_ = new PopUpButton;
    placePicker_ = new PopUpButton;
    note_ = Labels::themed(explanation, 10, QFont::Normal, Theme::textMuted());
    chooseButton_ = new TextButton(L10n::t(L10n::Key::choose));
    build();
}

const QStringList& WatermarkPanel::tagExtensions()
{
    static const QStringList list = {"wav", "mp3", "m4a", "aif", "aiff", "flac", "caf"};
    return list;
}

void WatermarkPanel::build()
{
    const Master::Watermark wm = WatermarkSettings::stored(id_);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);

    toggle_->setChecked(wm.isOn);
    // clicked fires for the user's clicks but not for setChecked, so checking the box in build or
    // useFile does not trigger a second store.
    connect(toggle_, &QCheckBox::clicked, this, [this] { changed(); });
    stack->addWidget(toggle_);

    auto* fileRow = new QHBoxLayout;
    fileRow->setSpacing(10);
    fileLabel_->setFont(Theme::font(10.5));
    fileLabel_->setObjectName(QStringLiteral("mayTruncate"));
    fileLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    fileRow->addWidget(fileLabel_, 1);
    fileRow->addWidget(chooseButton_, 0);
    connect(chooseButton_, &QPushButton::clicked, this, &WatermarkPanel::chooseFile);
    stack->addLayout(fileRow);

    const auto pickerRow = [&](L10n::Key title, PopUpButton* picker) {
        auto* row = new QHBoxLayout;
        row->setSpacing(8);
        auto* label = Labels::themed(L10n::t(title), 10.5);
        // One width for both rows, wider where the language's word needs it.
        label->setFixedWidth(std::max(56, label->sizeHint().width()));
        row->addWidget(label, 0, Qt::AlignVCenter);
        picker->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row->addWidget(picker, 1, Qt::AlignVCenter);
        stack->addLayout(row);
    };

    for (int level : WatermarkSettings::levels())
        levelPicker_->addTaggedItem(L10n::tf(L10n::Key::wmUnderMusic, {level}), level);
    // Tags are whole dB, so a stored level with a fraction, such as -18.5, selects -18.
    levelPicker_->selectTag(int(std::trunc(wm.level)));
    pickerRow(L10n::Key::wmLevel, levelPicker_);

    for (const auto& row : WatermarkSettings::placements())
        placePicker_->addTaggedItem(row.title, row.code);
    placePicker_->selectTag(WatermarkSettings::tag(wm.placement));
    pickerRow(L10n::Key::wmPlace, placePicker_);

    // Only choices made by the user count as changes.
    connect(levelPicker_, &QComboBox::activated, this, [this] { changed(); });
    connect(placePicker_, &QComboBox::activated, this, [this] { changed(); });

    note_->setWordWrap(true);
    stack->addWidget(note_);

    updateChrome();
}

void WatermarkPanel::updateChrome()
{
    const Master::Watermark wm = WatermarkSettings::stored(id_);
    // An empty path reads as no tag chosen, whatever isOn says.
    if (wm.file.isEmpty()) {
        fileLabel_->setText(L10n::t(L10n::Key::wmNoTag));
        Labels::setColour(fileLabel_, Theme::textMuted());
    } else {
        fileLabel_->setText(QFileInfo(wm.file).fileName());
        Labels::setColour(fileLabel_, Theme::textSecond());
    }
    // Both conditions are needed: a tag switched on with no file chosen still leaves the pickers
    // unusable.
    const bool live = wm.isOn && !wm.file.isEmpty();
    for (PopUpButton* picker : {levelPicker_, placePicker_})
        PaneChrome::setUsable(picker, live);
}

void WatermarkPanel::store(const Master::Watermark& watermark) { WatermarkSettings::store(id_, watermark); }

void WatermarkPanel::changed()
{
    // Starts from the stored value, so the file path, which no control here holds, is kept.
    Master::Watermark wm = WatermarkSettings::stored(id_);
    wm.isOn = toggle_->isChecked();
    // With nothing selected, the level falls back to -18 and the placement to a tag every 60
    // seconds.
    wm.level = levelPicker_->selectedTag().value_or(-18);
    const std::optional<int> code = placePicker_->selectedTag();
    wm.placement = code ? WatermarkSettings::placement(*code) : Master::Placement::everySeconds(60);
    store(wm);
    updateChrome();
    if (onChange)
        onChange();
}

void WatermarkPanel::chooseFile()
{
    QStringList patterns;
    for (const QString& ext : tagExtensions())
        patterns << "*." + ext << "*." + ext.toUpper();
    FilePanel::Options options;
    options.name = QStringLiteral("watermarkChooseFile");
    // The dialog opens in the session's destination folder.
    options.startIn = Session::shared().destination().toLocalFile();
    options.nameFilters = { QStringLiteral("Audio (%1)").arg(patterns.join(' ')) };
    // When no file comes back, the setting is left untouched.
    if (const auto file = FilePanel::file(window(), options))
        useFile(*file);
}

void WatermarkPanel::useFile(const QString& path)
{
    Master::Watermark wm = WatermarkSettings::stored(id_);
    wm.file = path;
    // Choosing a file also turns the tag on. The box is checked to match, without its clicked
    // signal firing.
    wm.isOn = true;
    store(wm);
    toggle_->setChecked(true);
    updateChrome();
    if (onChange)
        onChange();
}
