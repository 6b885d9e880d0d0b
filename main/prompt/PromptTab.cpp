/*
 * Builds the prompt pane, holding two pieces of state: current_, the prompt on show, and locks_,
 * the values the user pinned for the next roll. Rolling first hands the displaced prompt to the
 * history model, then asks Prompt::make for a new one and drops any lock the result reports in
 * bent. The chips show two things at once: their text comes from current_, while lit/open comes
 * from locks_. Every change to the history is written straight back to Settings under historyKey
 * and reflected in the count line. Restoring, copying, saving and clearing all act on the model's
 * rows.
 */
#include "prompt/PromptTab.h"

#include "prompt/PromptHistoryModel.h"

#include "platform/DesktopHook.h"
#include "platform/L10n.h"
#include "platform/SafeWrite.h"
#include "platform/Settings.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/Alerts.h"
#include "ui/CardView.h"
#include "ui/PaneScroll.h"
#include "ui/ElidedLabel.h"
#include "ui/FlippedView.h"
#include "ui/FlowStack.h"
#include "ui/FocusMark.h"
#include "ui/Hairline.h"
#include "ui/Labels.h"
#include "ui/MenuChip.h"
#include "ui/PaneChrome.h"
#include "ui/SlimScrollBar.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"
#include "ui/ToggleChip.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>

using L10n::Key;

namespace {

// The width the tools column gives wrapping texts: the column less the pane's
// and the card's insets.
constexpr int columnWidth = 400;
// 400 - 62 = 338 pixels; labels get 338 + 8 = 346 as their maximum width.
constexpr int wrapWidth = columnWidth - 62;
// Every history row is this tall regardless of its text. This matches the uniform item sizes the
// list is given.
constexpr int rowHeight = 62;

// Chip text for a field the prompt on show has no value for.
const QString kNone = QStringLiteral("\u2014");

// One history row: the style on up to two lines and the idea on one, both cut
// with "…"; the selected row sits in an accent-tinted rounded box.
class HistoryDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // Padding inside each row's rect, plus the vertical space between the style lines and the idea
    // line.
    static constexpr int insetTop = 6, insetSide = 8, insetBottom = 6, gap = 2;

    // Width follows the view and height is fixed, so the view never has to measure a row's text.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return { option.rect.width(), rowHeight };
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        // Inset by half a pixel so the one-pixel border stroke lands on pixel centres inside the
        // row instead of being clipped at its edges.
        const QRectF box = QRectF(option.rect).adjusted(0.5, 0.5, -0.5, -0.5);
        // Only the selected row gets a background; unselected rows draw text straight over the
        // transparent list.
        if (option.state & QStyle::State_Selected) {
            QColor fill = Theme::accent();
            fill.setAlphaF(0.16f);
            QColor border = Theme::accent();
            border.setAlphaF(0.45f);
            QPainterPath path;
            path.addRoundedRect(box, 8, 8);
            p->fillPath(path, fill);
            p->setPen(QPen(border, 1));
            p->drawPath(path);
        }
        const QRect inner = option.rect.adjusted(insetSide, insetTop, -insetSide, -insetBottom);
        const QString style = index.data(Qt::DisplayRole).toString();
        const QString idea = index.data(Qt::UserRole).toString();

        const QFont styleFont = Theme::font(11);
        const QFontMetrics sm(styleFont);
        p->setFont(styleFont);
        p->setPen(Theme::textPrimary());
        int y = inner.top();
        // Each returned line takes one font-height slot, so y ends one or two lines below the top.
        const QStringList lines = twoLines(style, styleFont, inner.width());
        for (const QString& line : lines) {
            p->drawText(QRect(inner.left(), y, inner.width(), sm.height()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += sm.height();
        }
        // The idea goes on a single line under the style, cut at the inner width.
        y += gap;
        const QFont ideaFont = Theme::font(10);
        const QFontMetrics im(ideaFont);
        p->setFont(ideaFont);
        p->setPen(Theme::accent());
        p->drawText(QRect(inner.left(), y, inner.width(), im.height()), Qt::AlignLeft | Qt::AlignVCenter,
                    im.elidedText(idea, Qt::ElideRight, inner.width()));
        // Restores the painter so the fonts, pens and antialiasing set here do not reach the next
        // row.
        p->restore();
    }

    // The text wrapped at `width` to at most two lines, the second cut with "…".
    static QStringList twoLines(const QString& text, const QFont& font, int width)
    {
        QTextLayout layout(text, font);
        QTextOption option;
        // Breaks at spaces where possible, but splits a single very long word too, so no line
        // overflows the width.
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        QStringList out;
        // At most two lines are produced; text that fits on one line ends when createLine returns
        // an invalid line.
        while (out.size() < 2) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // Setting the width is what decides how much text this line takes, so textStart and
            // textLength are read only after it.
            line.setLineWidth(width);
            if (out.size() == 1) {
                // The second line takes all remaining text, not just what would fit, and collapses
                // its newlines and runs of spaces. A style that would wrap to four lines therefore
                // shows its first line as laid out and the other three joined and cut with "…".
                out.append(QFontMetrics(font).elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width));
                break;
            }
            // The exact slice of the first line, trimmed of the space left where the wrap broke.
            out.append(text.mid(line.textStart(), line.textLength()).trimmed());
        }
        layout.endLayout();
        return out;
    }
};

} // namespace

// build comes first because loadHistory and roll use the model, labels and chips it creates. On
// the first roll, remember skips the default prompt, whose style is empty.
PromptTab::PromptTab(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("PromptTab"));
    build();
    loadHistory();
    roll();
}

PromptTab::~PromptTab() = default;

const QList<Prompt::Result>& PromptTab::kept() const { return model_->rows(); }

// The new sources take effect from the next roll; the prompt on show is not re-rolled.
void PromptTab::setRandomSources(Prompt::Source source, Prompt::TempoSource tempo)
{
    source_ = std::move(source);
    tempoSource_ = std::move(tempo);
}

// Only the chips are refreshed; the prompt on show keeps its values until the next roll.
void PromptTab::setLocks(const Prompt::Locks& locks)
{
    locks_ = locks;
    showChips();
}

// ---- Layout -----------------------------------------------------------------

void PromptTab::build()
{
    const auto [document, stack] = PaneScroll::column(this, 16, 14);
    // The prompt card sits above the history card, and the trailing stretch keeps both at the top
    // when the pane is taller.
    stack->addWidget(buildPromptCard());
    stack->addWidget(buildHistoryCard());
    stack->addStretch(1);
    scroll_ = PaneScroll::install(this, document);
}

QWidget* PromptTab::buildPromptCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(10);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(8);
    styleText_ = Labels::wrapped(QString(), 12.5, QFont::Normal, Theme::textPrimary());
    ideaText_ = Labels::wrapped(QString(), 11.5, QFont::Normal, Theme::accent());
    for (QLabel* label : { styleText_, ideaText_ }) {
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setMaximumWidth(wrapWidth + 8);
        texts->addWidget(label);
    }
    styleText_->setObjectName(QStringLiteral("promptStyle"));
    ideaText_->setObjectName(QStringLiteral("promptIdea"));
    rows->addLayout(texts);

    rows->addWidget(new Hairline);

    genreChip_ = new MenuChip;
    // The "any" item is tagged -1 and each genre is tagged with its index in Prompt::genres().
    // genreChosen and showChips map tags back through the same list, so the order must match.
    genreChip_->setOffTag(-1);
    QList<MenuChip::Item> items { { L10n::t(Key::pmAny), -1 } };
    const QStringList genres = Prompt::genres();
    for (int i = 0; i < genres.size(); ++i)
        items.append({ genres[i], i });
    genreChip_->setItems(items);
    genreChip_->setToolTip(L10n::t(Key::pmGenre));
    // Any pick from the menu re-rolls at once via genreChosen.
    connect(genreChip_, &MenuChip::activated, this, [this](int) { genreChosen(); });
    eraChip_ = new ToggleChip;
    moodChip_ = new ToggleChip;
    voiceChip_ = new ToggleChip;
    tempoChip_ = new ToggleChip;
    const std::pair<ToggleChip*, Key> tips[] = {
        { eraChip_, Key::pmEra }, { moodChip_, Key::pmMood }, { voiceChip_, Key::pmVocal }, { tempoChip_, Key::pmTempo }
    };
    for (const auto& [chip, key] : tips) {
        chip->setToolTip(L10n::t(key));
        // Captures the chip by value so each lambda names its own chip, not the loop variable.
        connect(chip, &QAbstractButton::clicked, this, [this, c = chip] { chipToggled(c); });
    }
    auto* chips = new FlowStack;
    chips->setObjectName(QStringLiteral("promptChips"));
    chips->setViews({ genreChip_, eraChip_, moodChip_, voiceChip_, tempoChip_ });
    rows->addWidget(chips);

    hint_ = Labels::themed(L10n::t(Key::pmHint), 9.5, QFont::Normal, Theme::textMuted());
    hint_->setWordWrap(true);
    hint_->setMaximumWidth(wrapWidth + 8);
    rows->addWidget(hint_);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    rollButton_ = new AccentButton(L10n::t(Key::pmRoll));
    rollButton_->setFixedSize(150, 38);
    connect(rollButton_, &QPushButton::clicked, this, &PromptTab::roll);
    auto* copy = new TextButton(L10n::t(Key::pmCopy));
    copy->setObjectName(QStringLiteral("copyCurrent"));
    connect(copy, &QPushButton::clicked, this, &PromptTab::copyCurrent);
    buttons->addWidget(rollButton_, 0, Qt::AlignVCenter);
    buttons->addWidget(copy, 0, Qt::AlignVCenter);
    buttons->addStretch(1);
    rows->addLayout(buttons);

    countLabel_ = new ElidedLabel;
    countLabel_->setFont(Theme::font(9.5));
    Labels::setColour(countLabel_, Theme::textMuted());
    // An ignored horizontal size lets a long count line be elided instead of widening the card.
    countLabel_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rows->addWidget(countLabel_);

    return CardView::titled(L10n::t(Key::pmThePrompt), content);
}

QWidget* PromptTab::buildHistoryCard()
{
    auto* content = new QWidget;
    auto* rows = new QVBoxLayout(content);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);

    emptyHistory_ = Labels::themed(L10n::t(Key::pmHistoryEmpty), 11, QFont::Normal, Theme::textMuted());
    emptyHistory_->setWordWrap(true);
    emptyHistory_->setMaximumWidth(wrapWidth + 8);
    rows->addWidget(emptyHistory_);

    // Parented to the tab so it lives as long as the pane; it keeps at most historyLimit (200)
    // rows.
    model_ = new PromptHistoryModel(historyLimit, this);
    keptList_ = new QListView;
    keptList_->setObjectName(QStringLiteral("promptHistory"));
    keptList_->setModel(model_);
    keptList_->setItemDelegate(new HistoryDelegate(keptList_));
    keptList_->setSelectionMode(QAbstractItemView::SingleSelection);
    keptList_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Safe only because the delegate's size hint is the same for every row.
    keptList_->setUniformItemSizes(true);
    keptList_->setFrameShape(QFrame::NoFrame);
    // Shows about four 62-pixel rows (260 / 62 ≈ 4.2) and scrolls beyond that.
    keptList_->setFixedHeight(260);
    keptList_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    SlimScrollBar::fit(keptList_);
    keptList_->setStyleSheet(QStringLiteral("QListView { background: transparent; border: 0; }"));
    keptList_->viewport()->setAutoFillBackground(false);
    // The double click has already selected the row under the pointer, so restoreSelected acts on
    // it.
    connect(keptList_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex&) { restoreSelected(); });
    // Marked while it has the keyboard, as every list of the panes.
    FocusMark::install(keptList_);
    rows->addWidget(keptList_);

    // The buttons flow onto a second line where a language's words are long.
    QList<QWidget*> buttons;
    // Each label key is paired with the slot its button triggers. names[] below is matched by
    // position, so both arrays must keep the same order and length.
    const std::pair<Key, void (PromptTab::*)()> actions[] = {
        { Key::pmCopy, &PromptTab::copyKept },
        { Key::pmCopyAll, &PromptTab::copyEverything },
        { Key::pmSave, &PromptTab::saveToFile },
        { Key::pmClear, &PromptTab::clearKept },
    };
    const char* names[] = { "copyKept", "copyAll", "saveHistory", "clearHistory" };
    int n = 0;
    for (const auto& [key, action] : actions) {
        auto* button = new TextButton(L10n::t(key));
        button->setObjectName(QString::fromLatin1(names[n++]));
        connect(button, &QPushButton::clicked, this, action);
        buttons << button;
    }
    historyCount_ = new ElidedLabel;
    historyCount_->setFont(Theme::font(9.5));
    Labels::setColour(historyCount_, Theme::textMuted());
    historyCount_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto* flow = new FlowStack;
    flow->columnSpacing = 12;
    flow->setViews(buttons, { historyCount_ });
    rows->addWidget(flow);

    return CardView::titled(L10n::t(Key::pmHistory), content);
}

// ---- Showing ------------------------------------------------------------------

void PromptTab::refresh()
{
    // Rolls only when no prompt is on show; an existing prompt is left alone.
    if (current_.style.isEmpty())
        roll();
}

void PromptTab::performPrimaryAction() { roll(); }

void PromptTab::showPrompt()
{
    styleText_->setText(current_.style);
    ideaText_->setText(current_.idea);
    showChips();
}

void PromptTab::showChips()
{
    const QStringList genres = Prompt::genres();
    // A genre lock shows as a menu selection only when it matches a known genre; otherwise the
    // menu shows no selection.
    const qsizetype lockedAt = locks_.genre ? genres.indexOf(*locks_.genre) : -1;
    if (lockedAt >= 0) {
        genreChip_->setSelectedTag(int(lockedAt));
    } else {
        genreChip_->setSelectedTag(-1);
        // With no matching lock, the chip text falls back to the genre the prompt on show used, or
        // "any" if it has none.
        genreChip_->setText(current_.locks.genre.value_or(L10n::t(Key::pmAny)));
    }
    // Pointers into current_.locks: the chip text is what the prompt on show drew, not what is
    // locked.
    const std::pair<ToggleChip*, const std::optional<QString>*> shown[] = {
        { eraChip_, &current_.locks.era },
        { moodChip_, &current_.locks.mood },
        { voiceChip_, &current_.locks.voice },
        { tempoChip_, &current_.locks.tempo },
    };
    for (const auto& [chip, value] : shown)
        chip->setText(value->value_or(kNone));

    // Lit and open follow the user's locks, so a chip can show a value without it being pinned for
    // the next roll.
    const std::pair<ToggleChip*, bool> lit[] = {
        { genreChip_, locks_.genre.has_value() }, { eraChip_, locks_.era.has_value() },
        { moodChip_, locks_.mood.has_value() },   { voiceChip_, locks_.voice.has_value() },
        { tempoChip_, locks_.tempo.has_value() },
    };
    for (const auto& [chip, on] : lit) {
        chip->setLit(on);
        chip->setOpen(!on);
        // New text changes the chip's width, so the flow layout must be told to re-measure it.
        chip->updateGeometry();
    }
    // The first number is five less locks_.count(), the chips left free; the second is
    // Prompt::combinations() in readable form.
    countLabel_->setText(L10n::tf(Key::pmFreeCount, { 5 - locks_.count(), readable(Prompt::combinations()) }));
    if (auto* chips = genreChip_->parentWidget())
        chips->updateGeometry();
    updateGeometry();
}

void PromptTab::showHistoryCount()
{
    const bool empty = model_->rows().isEmpty();
    historyCount_->setText(empty ? QString() : L10n::tf(Key::pmHistoryCount, { int(model_->rows().size()) }));
    emptyHistory_->setVisible(empty);
}

QString PromptTab::readable(qint64 n)
{
    return L10n::largeCount(n);
}

// ---- Rolling and locks ------------------------------------------------------------

void PromptTab::roll()
{
    // The prompt being replaced enters the history here. This makes every displaced prompt kept,
    // while the initial empty one is skipped by remember.
    remember(current_);
    current_ = Prompt::make(locks_, source_, {}, tempoSource_);
    // A lock the crate could not honour does not stay on.
    if (current_.bent.contains(QStringLiteral("genre")))
        locks_.genre.reset();
    if (current_.bent.contains(QStringLiteral("era")))
        locks_.era.reset();
    if (current_.bent.contains(QStringLiteral("mood")))
        locks_.mood.reset();
    if (current_.bent.contains(QStringLiteral("voice")))
        locks_.voice.reset();
    if (current_.bent.contains(QStringLiteral("tempo")))
        locks_.tempo.reset();
    showPrompt();
}

void PromptTab::chipToggled(ToggleChip* chip)
{
    const std::pair<ToggleChip*, std::pair<std::optional<QString>*, const std::optional<QString>*>> map[] = {
        { eraChip_, { &locks_.era, &current_.locks.era } },
        { moodChip_, { &locks_.mood, &current_.locks.mood } },
        { voiceChip_, { &locks_.voice, &current_.locks.voice } },
        { tempoChip_, { &locks_.tempo, &current_.locks.tempo } },
    };
    for (const auto& [c, fields] : map) {
        // Only the four toggle chips are in the table; any other or null sender falls through and
        // changes no lock.
        if (c != chip || !chip)
            continue;
        auto [lock, used] = fields;
        // A lit chip frees its field. An unlit one pins the value the prompt on show has, and
        // stays free if that value is empty.
        if (lock->has_value())
            lock->reset();
        else
            *lock = *used; // stays off when the prompt on show has no such value
        break;
    }
    // The chips are refreshed without rolling; the lock applies from the next roll.
    showChips();
}

void PromptTab::genreChosen()
{
    const int tag = genreChip_->selectedTag();
    const QStringList genres = Prompt::genres();
    // Tag -1 ("any") or a tag outside the genre list clears the genre lock. The roll follows
    // either way, unlike the other chips, which wait.
    if (tag >= 0 && tag < genres.size())
        locks_.genre = genres[tag];
    else
        locks_.genre.reset();
    roll();
}

// ---- History --------------------------------------------------------------------

void PromptTab::remember(const Prompt::Result& prompt)
{
    // An empty style means no prompt has been shown yet, so nothing is kept.
    if (prompt.style.isEmpty())
        return;
    // The history is persisted after every change, then the count and the empty-history label
    // follow.
    model_->keep(prompt);
    saveHistory();
    showHistoryCount();
}

void PromptTab::saveHistory()
{
    // Only style and idea are stored. loadHistory fills the other two fields of Prompt::Result
    // with defaults.
    QVariantList list;
    for (const Prompt::Result& r : model_->rows()) {
        QVariantMap entry;
        entry.insert(QStringLiteral("style"), r.style);
        entry.insert(QStringLiteral("idea"), r.idea);
        list.append(entry);
    }
    Settings::setValue(historyKey, list);
}

void PromptTab::loadHistory()
{
    const QVariant stored = Settings::value(historyKey);
    // The whole stored value is accepted or dropped. It must be a list of maps whose every value
    // is a string, including values under keys other than style and idea; one bad entry empties
    // the history.
    bool wellFormed = stored.metaType() == QMetaType::fromType<QVariantList>();
    QList<Prompt::Result> read;
    if (wellFormed) {
        for (const QVariant& item : stored.toList()) {
            if (item.metaType() != QMetaType::fromType<QVariantMap>()) {
                wellFormed = false;
                break;
            }
            const QVariantMap map = item.toMap();
            for (auto it = map.cbegin(); it != map.cend(); ++it) {
                // The flag is only set here; the break after the loop stops reading.
                if (it.value().metaType() != QMetaType::fromType<QString>())
                    wellFormed = false;
            }
            if (!wellFormed)
                break;
            const QString style = map.value(QStringLiteral("style")).toString();
            // Entries with an empty style are skipped without making the value ill-formed.
            if (style.isEmpty())
                continue;
            // A missing idea reads as an empty string.
            read.append(Prompt::Result { style, map.value(QStringLiteral("idea")).toString(), {}, {} });
        }
    }
    // On bad data the model starts empty. The stored value is only overwritten by the next save.
    model_->setRows(wellFormed ? read : QList<Prompt::Result>());
    showHistoryCount();
}

int PromptTab::selectedRow() const
{
    const QModelIndexList rows = keptList_->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return -1;
    const int row = rows.first().row();
    // Guards against a selection left over from before the rows changed.
    return row >= 0 && row < model_->rows().size() ? row : -1;
}

void PromptTab::selectRow(int row)
{
    if (row < 0 || row >= model_->rows().size()) {
        keptList_->clearSelection();
        return;
    }
    // Making the row current also selects it in single-selection mode.
    keptList_->setCurrentIndex(model_->index(row, 0));
}

void PromptTab::restoreSelected()
{
    const int row = selectedRow();
    if (row < 0)
        return;
    // Taken before remembering: remembering reorders the history.
    const Prompt::Result chosen = model_->rows().at(row);
    // The prompt being replaced moves to the top of the history. The chosen entry stays in the
    // list, one row further down.
    remember(current_);
    current_ = chosen;
    showPrompt();
}

// ---- Copying, saving, clearing ----------------------------------------------------

void PromptTab::copy(const QString& text)
{
    // Empty text leaves the clipboard untouched; for example, copying everything from an empty
    // history does nothing.
    if (text.isEmpty())
        return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

void PromptTab::copyCurrent()
{
    // Copying also keeps the prompt, so it reaches the history before the next roll. The next
    // roll's remember then finds an equal row and leaves a single copy at the top.
    remember(current_);
    copy(current_.full());
}

void PromptTab::copyKept()
{
    const int row = selectedRow();
    if (row >= 0)
        copy(model_->rows().at(row).full());
}

void PromptTab::copyEverything()
{
    QStringList texts;
    for (const Prompt::Result& r : model_->rows())
        texts.append(r.full());
    copy(texts.join(QStringLiteral("\n\n\u2014\u2014\u2014\n\n")));
}

// Numbering starts at 1 and the idea is indented three spaces. Entries A/a and B/b give "1. A\n
// a\n\n2. B\n   b".
QString PromptTab::fileText(const QList<Prompt::Result>& entries)
{
    QStringList parts;
    for (int i = 0; i < entries.size(); ++i)
        parts.append(QString::number(i + 1) + QStringLiteral(". ") + entries[i].style + QStringLiteral("\n   ")
                     + entries[i].idea);
    return parts.join(QStringLiteral("\n\n"));
}

void PromptTab::saveToFile()
{
    // An empty history opens no dialog.
    if (model_->rows().isEmpty())
        return;
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("promptSavePanel"));
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setWindowModality(Qt::ApplicationModal);
    // The dialog starts in the folder derived from the session's destination through
    // PaneChrome::existingFolder.
    dialog.setDirectory(PaneChrome::existingFolder(Session::shared().destination().toLocalFile()));
    dialog.selectFile(fileName);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QStringList chosen = dialog.selectedFiles();
    // A cancelled or blank choice writes nothing.
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return;
    saveTo(chosen.first());
}

bool PromptTab::saveTo(const QString& path)
{
    // The text is written as UTF-8.
    const SafeWrite::Outcome written = SafeWrite::write(path, fileText(model_->rows()).toUtf8());
    if (!written.ok()) {
        const QString& failure = written.error;
        Alerts::run({ L10n::t(Key::couldNotSave), QDir::toNativeSeparators(path) + QStringLiteral("\n") + failure,
                      { QStringLiteral("OK") }, Alert::Style::warning });
        return false;
    }
    // Only a successful write notifies the session and shows the file.
    Session::shared().postFilesChanged();
    DesktopHook::show(QUrl::fromLocalFile(path));
    return true;
}

void PromptTab::clearKept()
{
    // Index 0 is the Clear button; Cancel or any other answer leaves the history as it is.
    const int choice = Alerts::run({ L10n::tf(Key::pmClearAsk, { int(model_->rows().size()) }), L10n::t(Key::pmClearBody),
                                     { L10n::t(Key::pmClear), L10n::t(Key::cancel) }, Alert::Style::warning });
    if (choice != 0)
        return;
    // The empty list is stored at once, and the empty-history label comes back.
    model_->clear();
    saveHistory();
    showHistoryCount();
}
