#include "files/NamerTab.h"

#include "files/NamerModel.h"

#include "platform/DescribedFailure.h"
#include "platform/L10n.h"
#include "platform/SafeWrite.h"
#include "service/Session.h"
#include "ui/AccentButton.h"
#include "ui/Alerts.h"
#include "ui/CardView.h"
#include "ui/ElidedLabel.h"
#include "ui/FlippedView.h"
#include "ui/FocusMark.h"
#include "ui/Labels.h"
#include "ui/PaneChrome.h"
#include "ui/PaneScroll.h"
#include "ui/PaneTable.h"
#include "ui/PopUpButton.h"
#include "ui/SegmentBar.h"
#include "ui/SlimScrollBar.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"

#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

using L10n::Key;
using Rename = TrackNamer::Rename;

namespace {

// Typed text with white space and line breaks off both ends.
QString trimmed(const QString& text) { return text.trimmed(); }

} // namespace


namespace {

// The "to" cell's editor: borderless, no background of its own, no focus frame.
class NameDelegate : public FocusMark::Cells {
public:
    using FocusMark::Cells::Cells;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        auto* field = qobject_cast<QLineEdit*>(FocusMark::Cells::createEditor(parent, option, index));
        if (!field)
            return FocusMark::Cells::createEditor(parent, option, index);
        field->setFrame(false);
        field->setFont(Theme::font(11));
        field->setAttribute(Qt::WA_MacShowFocusRect, false);
        field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: none; padding: 0 2px; }")
                                 .arg(Theme::card().name(), Theme::textPrimary().name()));
        return field;
    }
};

} // namespace

NamerTab::NamerTab(QWidget* parent) : QWidget(parent)
{
    build();
    QPointer<NamerTab> self(this);
    connect(&Session::shared(), &Session::destinationChanged, this, [self] {
        if (!self)
            return;
        self->dropPendingRequest();
        self->m_invented.reset();
        self->m_overrides.clear();
        if (self->isInventing())
            self->makeNewNames();
        else
            self->reload();
    });
    connect(&Session::shared(), &Session::filesChanged, this, [self] {
        if (!self)
            return;
        // A hidden pane re-plans when it is shown again.
        if (self->isVisible())
            self->reload();
        else
            self->m_stale = true;
    });
    reload();
}

NamerTab::~NamerTab() = default;

void NamerTab::build()
{
    setAttribute(Qt::WA_TranslucentBackground, false);
    setAutoFillBackground(false);

    m_heading = Labels::section(L10n::t(Key::renameFiles), this);
    m_explain = Labels::paragraph(QString(), 11, Theme::textSecond(), 1.3, QFont::Normal, this);

    m_sourceSwitch = new SegmentBar({ { L10n::t(Key::ownTitle), ownTitles }, { L10n::t(Key::inventNames), inventedTitles } },
                                    ownTitles, this);

    QVBoxLayout* pickers = buildPickers();
    m_buttonsRow = buildButtons();
    m_card = buildTableCard();

    m_renameButton = new AccentButton(L10n::t(Key::renameThese), this);
    m_renameButton->setFixedHeight(38);

    // Everything but the rename button stands in a scrolling column: the
    // list takes all the height the pane has, and where the pane is too
    // short for a few of its rows (a large interface scale), the pane first
    // tightens (fitHeight()), then the column scrolls instead of squeezing
    // the list to one row.
    auto* document = new FlippedView;
    PaneScroll::install(this, document);
    m_card->setMinimumHeight(listMinimum);
    m_column = new QVBoxLayout(document);
    m_column->setSpacing(0);
    auto gap = [this](int full, int compact) {
        auto* spacer = new QSpacerItem(0, full, QSizePolicy::Minimum, QSizePolicy::Fixed);
        m_column->addSpacerItem(spacer);
        m_gaps.push_back({ spacer, full, compact });
    };
    m_column->addWidget(m_heading);
    gap(8, 6);
    m_column->addWidget(m_explain);
    gap(10, 0); // the explanation is hidden in the compact layout
    m_column->addWidget(m_sourceSwitch);
    gap(10, 6);
    m_column->addLayout(pickers);
    gap(10, 6);
    m_column->addLayout(m_buttonsRow);
    gap(10, 6);
    m_column->addWidget(m_card, 1);
    m_foot = new QHBoxLayout;
    m_foot->addWidget(m_renameButton);
    static_cast<QBoxLayout*>(layout())->addLayout(m_foot);
    setCompact(false);

    connect(m_sourceSwitch, &SegmentBar::activated, this, [this](int) { sourceChanged(); });
    connect(m_genrePicker, &QComboBox::activated, this, [this](int) { genreChanged(); });
    connect(m_patternPicker, &QComboBox::activated, this, [this](int) { reload(); });
    connect(m_regenerate, &QAbstractButton::clicked, this, &NamerTab::makeNewNames);
    connect(m_copyList, &QAbstractButton::clicked, this, &NamerTab::copyPlan);
    connect(m_renameButton, &QAbstractButton::clicked, this, &NamerTab::rename);

    showControlsForSource();
}

// The style and format pickers, each under its label (beside it in the
// compact layout).
QVBoxLayout* NamerTab::buildPickers()
{
    m_genreLabel = Labels::section(L10n::t(Key::style), this);
    m_genrePicker = new PopUpButton(this);
    for (const NamerBridge::Genre& g : NamerBridge::genres())
        m_genrePicker->addItem(g.label);
    m_genrePicker->setCurrentIndex(0);
    m_patternLabel = Labels::section(L10n::t(Key::format), this);
    m_patternPicker = new PopUpButton(this);
    for (const TrackNamer::Pattern& p : TrackNamer::patterns())
        m_patternPicker->addItem(p.label);
    m_patternPicker->setCurrentIndex(0);

    auto* pickers = new QVBoxLayout;
    pickers->setContentsMargins(0, 0, 0, 0);
    m_pickers = pickers;
    for (auto [label, picker] : { std::pair<QWidget*, QWidget*>{ m_genreLabel, m_genrePicker },
                                  std::pair<QWidget*, QWidget*>{ m_patternLabel, m_patternPicker } }) {
        auto* row = new QBoxLayout(QBoxLayout::TopToBottom);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(labelGap);
        row->addWidget(label);
        row->addWidget(picker, 1);
        pickers->addLayout(row);
        m_pickerRows.push_back(row);
    }
    return pickers;
}

// New names, copy the list, and the count line beside them.
QHBoxLayout* NamerTab::buildButtons()
{
    m_regenerate = new TextButton(L10n::t(Key::newNames), this);
    m_copyList = new TextButton(L10n::t(Key::copyList), this);
    // The count line takes what the buttons leave and wraps there rather
    // than cut a longer language's text or an error.
    m_countLabel = Labels::paragraph(QString(), 11, Theme::textSecond(), 1.2, QFont::Normal, this);
    m_countLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Its lines are fixed English: read left to right in every layout (it
    // stays aligned to the layout's start).
    m_countLabel->setLayoutDirection(Qt::LeftToRight);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addWidget(m_regenerate, 0, Qt::AlignTop);
    buttons->addWidget(m_copyList, 0, Qt::AlignTop);
    buttons->addWidget(m_countLabel, 1, Qt::AlignVCenter);
    return buttons;
}

// The table of renames in a rounded card; the new names are edited in place.
CardView* NamerTab::buildTableCard()
{
    auto* card = new CardView(this);
    card->fill = Theme::card();
    card->stroke = Theme::cardBorder();
    card->radius = 10;
    m_model = new NamerModel(this);
    m_model->onEdited = [this](const QString& from, const QString& text) { applyEdit(from, text); };
    m_table = new PaneTable(card);
    m_table->setModel(m_model);
    m_table->setItemDelegateForColumn(1, new NameDelegate(m_table));
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_table->verticalHeader()->setDefaultSectionSize(22);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(false);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked
                             | QAbstractItemView::EditKeyPressed);
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->setWordWrap(false);
    m_table->setTextElideMode(Qt::ElideMiddle);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_table->setStyleSheet(
        QStringLiteral("QTableView { background: transparent; border: none; selection-background-color: %3; }"
                       "QHeaderView, QHeaderView::section { background: transparent; color: %1; border: none;"
                       " border-bottom: 1px solid %2; padding: 0px 2px; }")
            .arg(Theme::textMuted().name(), Theme::cardBorder().name(), Theme::white(0.06).name(QColor::HexArgb))
        + Theme::scrollBarSheet());
    SlimScrollBar::fit(m_table);
    QHeaderView* columns = m_table->horizontalHeader();
    columns->setDefaultAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    columns->setFont(Theme::font(10, QFont::DemiBold));
    columns->setMinimumSectionSize(80);
    columns->setDefaultSectionSize(168);
    columns->setSectionResizeMode(QHeaderView::Stretch); // both columns share the width
    columns->setHighlightSections(false);
    columns->setFixedHeight(24);
    // Marked while it has the keyboard, as every list of the panes, rounded
    // as the card it fills.
    FocusMark::install(m_table, 9);
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->setContentsMargins(1, 1, 1, 1);
    cardLayout->addWidget(m_table);
    return card;
}

QString NamerTab::folder() const { return Session::shared().destination().toLocalFile(); }

bool NamerTab::isInventing() const { return m_sourceSwitch->selectedTag() == inventedTitles; }

QString NamerTab::chosenPattern() const
{
    const std::optional<TrackNamer::Pattern> p = safeAt(TrackNamer::patterns(), m_patternPicker->currentIndex());
    return p ? p->id : QStringLiteral("clean");
}

QString NamerTab::chosenGenre() const
{
    const std::optional<NamerBridge::Genre> g = safeAt(NamerBridge::genres(), m_genrePicker->currentIndex());
    return g ? g->id : QStringLiteral("fusion");
}

void NamerTab::setNameSource(NameSource source) { m_nameSource = std::move(source); }

int NamerTab::changing() const
{
    return int(std::count_if(m_plan.cbegin(), m_plan.cend(), [](const Rename& r) { return r.changes(); }));
}

void NamerTab::showControlsForSource()
{
    const bool inventing = isInventing();
    m_genreLabel->setVisible(inventing);
    m_genrePicker->setVisible(inventing);
    m_regenerate->setVisible(inventing);
    m_explain->setText(L10n::t(inventing ? Key::namerInvented : Key::namerOwn));
    if (m_compact)
        m_sourceSwitch->setToolTip(m_explain->text());
    fitHeight(); // the style picker takes room or gives it back
}

void NamerTab::setCount(const QString& text, bool error)
{
    m_countText = text;
    m_countIsError = error;
    Labels::setColour(m_countLabel, error ? Theme::bad() : Theme::textSecond());
    m_countLabel->setText(text);
}

void NamerTab::reload()
{
    m_stale = false;
    m_plan = TrackNamer::plan(folder(), chosenPattern(), isInventing() ? m_invented : std::nullopt, m_overrides);
    const int c = changing();
    if (m_generating)
        setCount(QStringLiteral("Writing names\u2026"), false);
    else if (!m_plan.isEmpty())
        setCount(QStringLiteral("%1 track(s) \u00b7 %2 would be renamed").arg(m_plan.size()).arg(c), false);
    else
        setCount(QStringLiteral("Nothing in ") + L10n::isolated(QFileInfo(QDir::cleanPath(folder())).fileName())
                     + QStringLiteral(" yet."),
                 false);
    PaneChrome::setUsable(m_renameButton, c > 0 && !m_generating && !m_renaming);
    m_regenerate->setEnabled(!m_generating && !m_plan.isEmpty());
    m_copyList->setEnabled(!m_plan.isEmpty());
    m_model->setPlan(m_plan);
}

void NamerTab::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    keepExplainHeight();
    fitHeight();
}

namespace {

// The pane's side margins, and the air above its column and around the
// rename button in each layout.
constexpr int sideMargin = 16;
struct Air {
    int top, overButton, underButton;
};
constexpr Air fullAir{14, 12, 16};
constexpr Air compactAir{8, 8, 10};

int heightAt(const QWidget* w, int width)
{
    return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
}

} // namespace

int NamerTab::fullHeight() const
{
    // Top to bottom as the full layout stacks them: the heading, the
    // explanation (as tall as its longer text), the switch, each shown
    // picker under its label, the buttons, the list's card with its header
    // and listRows rows, then the rename button.
    const int inner = width() - 2 * sideMargin;
    int h = fullAir.top + heightAt(m_heading, inner)
            + std::max(m_explain->minimumHeight(), heightAt(m_explain, inner)) + m_sourceSwitch->sizeHint().height();
    for (const Gap& gap : m_gaps)
        h += gap.full;
    const bool inventing = isInventing();
    h += heightAt(m_patternLabel, inner) + labelGap + m_patternPicker->sizeHint().height();
    if (inventing)
        h += heightAt(m_genreLabel, inner) + labelGap + m_genrePicker->sizeHint().height() + pickersGap;
    h += m_buttonsRow->hasHeightForWidth() ? m_buttonsRow->heightForWidth(inner) : m_buttonsRow->sizeHint().height();
    const QMargins card = m_card->contentsMargins() + m_card->layout()->contentsMargins();
    h += card.top() + card.bottom() + m_table->horizontalHeader()->height()
         + listRows * m_table->verticalHeader()->defaultSectionSize();
    return h + fullAir.overButton + m_renameButton->height() + fullAir.underButton;
}

void NamerTab::fitHeight()
{
    if (!m_card || width() <= 0 || height() <= 0)
        return;
    const int need = fullHeight();
    const bool compact = height() < (m_compact ? need + compactSlack : need);
    if (compact != m_compact)
        setCompact(compact);
}

void NamerTab::setCompact(bool compact)
{
    m_compact = compact;
    const Air& air = compact ? compactAir : fullAir;
    m_column->setContentsMargins(sideMargin, air.top, sideMargin, 0);
    for (const Gap& gap : m_gaps)
        gap.spacer->changeSize(0, compact ? gap.compact : gap.full, QSizePolicy::Minimum, QSizePolicy::Fixed);
    m_foot->setContentsMargins(sideMargin, air.overButton, sideMargin, air.underButton);
    // The explanation gives way; the switch it explains says it as a tool tip.
    m_explain->setVisible(!compact);
    m_sourceSwitch->setToolTip(compact ? m_explain->text() : QString());
    // Each picker beside its label, the labels one width.
    int labels = 0;
    for (QWidget* label : { m_genreLabel, m_patternLabel })
        labels = std::max(labels, label->sizeHint().width());
    for (QBoxLayout* row : m_pickerRows) {
        row->setDirection(compact ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
        row->setSpacing(compact ? 8 : labelGap);
    }
    m_pickers->setSpacing(compact ? compactPickersGap : pickersGap);
    for (QWidget* label : { m_genreLabel, m_patternLabel })
        label->setMinimumWidth(compact ? labels : 0);
    m_column->invalidate();
}

void NamerTab::keepExplainHeight()
{
    // The explanation is as tall as the longer of its two texts, so the
    // switch below it stays under the pointer when the source changes.
    const int w = contentsRect().width() - 32;
    if (w <= 0)
        return;
    const QString current = m_explain->text();
    int tallest = 0;
    for (Key key : { Key::namerInvented, Key::namerOwn }) {
        m_explain->setText(L10n::t(key));
        tallest = std::max(tallest, m_explain->heightForWidth(w));
    }
    m_explain->setText(current);
    if (m_explain->minimumHeight() != tallest)
        m_explain->setMinimumHeight(tallest);
}

void NamerTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_stale)
        reload();
}

void NamerTab::sourceChanged()
{
    m_overrides.clear();
    showControlsForSource();
    if (isInventing() && !m_invented)
        makeNewNames();
    else
        reload();
}

void NamerTab::genreChanged()
{
    m_overrides.clear();
    makeNewNames();
}

void NamerTab::dropPendingRequest()
{
    ++m_generation;
    m_generating = false;
}

void NamerTab::makeNewNames()
{
    // Whatever was asked before is answered for nothing from here on.
    dropPendingRequest();
    const int n = int(TrackNamer::plan(folder(), QStringLiteral("clean")).size());
    if (n == 0) {
        reload();
        return;
    }
    const QString genre = chosenGenre();
    m_generating = true;
    m_overrides.clear();
    reload();

    const quint64 generation = m_generation;
    QPointer<NamerTab> self(this);
    NamerBridge::Done done = [self, generation](const NamerBridge::Outcome& outcome) {
        if (self)
            self->answer(generation, outcome);
    };
    if (m_nameSource) {
        m_nameSource(n, genre, QStringLiteral("clean"), std::move(done));
        return;
    }
    if (!m_bridge)
        m_bridge = new NamerBridge(this);
    m_bridge->names(n, genre, QStringLiteral("clean"), std::move(done));
}

void NamerTab::answer(quint64 generation, const NamerBridge::Outcome& outcome)
{
    if (generation != m_generation)
        return; // a later request, a genre or a folder change has replaced it
    m_generating = false;
    if (outcome.ok()) {
        m_invented = outcome.names;
        reload();
        return;
    }
    // Back to the tracks' own titles, with the table, the switch and the
    // rename button all showing that plan; the error stays in the count line
    // until the next re-plan.
    m_invented.reset();
    m_sourceSwitch->setSelectedTag(ownTitles);
    showControlsForSource();
    reload();
    setCount(outcome.failure->text(), true);
}

void NamerTab::copyPlan()
{
    QStringList lines;
    lines.reserve(m_plan.size());
    for (const Rename& r : m_plan)
        lines << r.from + QLatin1Char('\t') + r.to;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(lines.join(QLatin1Char('\n')));
}

void NamerTab::nameEdited(int row, const QString& text)
{
    const std::optional<Rename> found = safeAt(m_plan, row);
    if (!found)
        return;
    applyEdit(found->from, text);
}

void NamerTab::applyEdit(const QString& from, const QString& text)
{
    const auto it = std::find_if(m_plan.cbegin(), m_plan.cend(), [&](const Rename& r) { return r.from == from; });
    if (it == m_plan.cend())
        return; // the track has gone since the edit began
    const QString typed = trimmed(text);
    if (typed.isEmpty() || typed == it->to)
        m_overrides.remove(from);
    else
        m_overrides.insert(from, typed);
    reload();
}

void NamerTab::rename()
{
    if (m_generating || m_renaming)
        return;
    // Moving files under a running download or pipeline would leave it
    // writing to the old stems.
    if (Session::shared().downloadInProgress() || Session::shared().automationInProgress()) {
        Alert refusal;
        refusal.message = L10n::t(Key::alertRunInProgress);
        refusal.buttons = { L10n::t(Key::ok) };
        refusal.style = Alert::Style::warning;
        Alerts::sheet(refusal, this, nullptr);
        return;
    }

    // The files move on the host's worker; the pane keeps its plan (and the
    // button stays unusable) until the outcome is back.
    m_renaming = true;
    PaneChrome::setUsable(m_renameButton, false);
    // What interrupted writes left in the folder goes before anything moves.
    m_runs.start(
        [plan = m_plan, folder = folder()](const RunHost::Run&) {
            SafeWrite::sweep(folder);
            return TrackNamer::perform(plan);
        },
        [this](const TrackNamer::Outcome& outcome) { renamed(outcome); },
        [this](std::exception_ptr failure) { renameFailed(std::move(failure)); });
}

void NamerTab::renameFailed(std::exception_ptr failure)
{
    m_renaming = false;
    const QString what = describe(failure);
    Alert report;
    report.message = L10n::tf(Key::renameFailed, { L10n::isolated(QFileInfo(QDir::cleanPath(folder())).fileName()), what });
    report.buttons = { L10n::t(Key::ok) };
    report.style = Alert::Style::warning;
    Alerts::sheet(report, this, nullptr);
    // Some tracks may have moved before it broke off: the plan is made anew
    // (names typed or invented stay), and the button follows it.
    Session::shared().postFilesChanged();
    if (m_stale)
        reload();
}

void NamerTab::renamed(const TrackNamer::Outcome& outcome)
{
    m_renaming = false;
    Alert report;
    report.buttons = { L10n::t(Key::ok) };
    if (outcome.problems.isEmpty()) {
        report.message = QStringLiteral("Renamed %1 file(s).").arg(outcome.renamed);
    } else {
        report.message = QStringLiteral("Renamed %1 file(s), %2 could not move.")
                             .arg(outcome.renamed)
                             .arg(outcome.problems.size());
        report.informative = outcome.lines().mid(0, 6).join(QLatin1Char('\n'));
        report.style = Alert::Style::warning;
    }
    Alerts::sheet(report, this, nullptr);

    dropPendingRequest();
    m_invented.reset();
    m_overrides.clear();
    m_sourceSwitch->setSelectedTag(ownTitles);
    showControlsForSource();
    // The pane re-plans on this notice when shown; a hidden one does it here.
    Session::shared().postFilesChanged();
    if (m_stale)
        reload();
}
