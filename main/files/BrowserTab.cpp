// The files pane: building it, and browsing (listing folders, the search
// filter, the status and warning lines, the list's sort).
#include "files/BrowserTab.h"

#include "files/BrowserModel.h"
#include "files/KeyedCollectionView.h"
#include "files/Thumbnailer.h"
#include "files/TileView.h"
#include "platform/L10n.h"
#include "service/Session.h"
#include "ui/CardView.h"
#include "ui/DarkField.h"
#include "ui/ElidedLabel.h"
#include "ui/FlippedView.h"
#include "ui/FocusMark.h"
#include "ui/PaneScroll.h"
#include "ui/PaneTable.h"
#include "ui/PlayerBar.h"
#include "ui/SegmentBar.h"
#include "ui/SlimScrollBar.h"
#include "ui/SymbolButton.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>

using Library::Asset;
using Library::Entry;

namespace {

const QStringList columnKeys{"name", "have", "size", "added"};

} // namespace

std::optional<QUrl> BrowserTab::firstOf(const Entry& e, Asset kind)
{
    const QList<QUrl> files = e.files.value(kind);
    if (files.isEmpty())
        return std::nullopt;
    return files.first();
}

namespace {

// The list's "Have" cells: one mark per kind, bold green when present.
class HaveDelegate : public FocusMark::Cells {
public:
    using FocusMark::Cells::Cells;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const QVariant v = index.data(TileView::entryRole);
        if (!v.canConvert<Entry>() || v.value<Entry>().kind == Entry::Kind::folder) {
            QStyledItemDelegate::paint(p, option, index);
            return;
        }
        QStyleOptionViewItem plain = option;
        initStyleOption(&plain, index);
        plain.text.clear();
        QStyledItemDelegate::paint(p, plain, QModelIndex());
        const QSet<Asset> has = v.value<Entry>().has();
        const QFont bold = Theme::font(12, QFont::Bold), regular = Theme::font(12);
        // Each mark is followed by a space; in a narrow column the marks
        // close up, so all six still show.
        const auto& kinds = Library::AssetInfo::allCases();
        const qreal space = QFontMetricsF(bold).horizontalAdvance(QLatin1Char(' '));
        const qreal gap = std::clamp((option.rect.width() - BrowserTab::haveMarksWidth()) / qreal(kinds.size()), 0.0, space);
        qreal x = option.rect.left() + 4;
        p->save();
        for (Asset kind : kinds) {
            const bool present = has.contains(kind);
            const QString text = Library::AssetInfo::symbol(kind);
            p->setFont(present ? bold : regular);
            p->setPen(present ? Theme::ok() : Theme::white(0.13));
            const qreal w = QFontMetricsF(p->font()).horizontalAdvance(text);
            p->drawText(QRectF(x, option.rect.top(), w, option.rect.height()), Qt::AlignVCenter | Qt::AlignLeft, text);
            x += w + gap;
        }
        p->restore();
    }
};

// A tool tip naming what a button does and the keys that do it too ("Back
// (Alt+Left)"), the keys as the desktop writes them and, in a right-to-left
// interface, in their own order.
QString withKeys(const QString& what, const QList<QKeySequence>& keys)
{
    return what + QStringLiteral(" (") + L10n::ltr(QKeySequence::listToString(keys, QKeySequence::NativeText))
        + QLatin1Char(')');
}

QLabel* label(const QFont& font, const QColor& color, QWidget* parent)
{
    auto* l = new QLabel(parent);
    l->setFont(font);
    l->setTextFormat(Qt::PlainText);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

} // namespace

BrowserTab::BrowserTab(QWidget* parent) : QWidget(parent), m_here(Session::shared().destination())
{
    build();
    setAcceptDrops(true);
    refresh();
    QPointer<BrowserTab> self(this);
    connect(&Session::shared(), &Session::filesChanged, this, [self] {
        if (self)
            self->filesChanged();
    });
    connect(&Session::shared(), &Session::selectionLost, this, [self](const QString& name) {
        if (self && self->m_player->current().isEmpty())
            self->m_playerBar->showGone(name);
    });
    connect(&Session::shared(), &Session::destinationChanged, this, [self] {
        if (self)
            self->enter(Session::shared().destination());
    });
}

BrowserTab::~BrowserTab()
{
    m_player->onFinish = nullptr;
    // A listing still being read stops at its next step; nothing of it lands.
    m_listing.shutDown();
}

void BrowserTab::build()
{
    setAttribute(Qt::WA_TranslucentBackground, false);
    QWidget* header = buildHeader();
    QWidget* box = buildContents();
    m_player = new TrackPlayer(this);

    // The cards stand in a scrolling column over the player bar, which stays
    // in place: the grid or the list takes all the height the pane has, and
    // where the pane is too short to show a row of tiles with their names (a
    // large interface scale), the pane first gives up its card headings and
    // some air (fitHeight()), then the column scrolls instead of squeezing
    // the contents away.
    auto* document = new FlippedView;
    PaneScroll::install(this, document);
    m_document = document;
    document->installEventFilter(this);
    box->setMinimumHeight(contentsMinimum);
    m_header = header;
    header->installEventFilter(this);
    m_folderCard = CardView::titled(L10n::t(L10n::Key::folder), header, document);
    m_contentsCard = CardView::titled(L10n::t(L10n::Key::contents), box, document);
    // The contents reach listOverhang past the card's inset on either side
    // (the list's columns need the room in the tools column); the heading
    // keeps the inset, and so does the grid (buildContents()).
    m_contentsCard->layout()->setContentsMargins(CardView::sideInset - listOverhang, CardView::headingTop,
                                                 CardView::sideInset - listOverhang, CardView::titledBottom);
    m_contentsCard->heading()->setContentsMargins(listOverhang, 0, listOverhang, 0);
    m_cards = new QVBoxLayout(document);
    m_cards->addWidget(m_folderCard);
    m_cards->addWidget(m_contentsCard, 1);
    // The player bar is made once the cards are in place: Tab reads the pane
    // from the top, the tiles and the list before the bar under them.
    m_playerBar = new PlayerBar(this);
    m_transport = new QHBoxLayout;
    m_transport->addWidget(m_playerBar);
    static_cast<QBoxLayout*>(layout())->addLayout(m_transport);
    setCompact(false);

    connectControls();
    connectPlayerAndGrid();
    buildThumbnails();
    buildMenus();
    startClock();
}

// The folder card: the toolbar row over the info row.
QWidget* BrowserTab::buildHeader()
{
    auto* header = new QWidget;
    QHBoxLayout* toolbar = buildToolbar(header);
    // Narrower still, the search field takes a row of its own under the buttons.
    m_searchRow = new QHBoxLayout;
    m_searchRow->setContentsMargins(0, 0, 0, 0);
    QHBoxLayout* info = buildInfoRow(header);

    auto* headerStack = new QVBoxLayout(header);
    headerStack->setContentsMargins(0, 0, 0, 0);
    headerStack->setSpacing(8);
    headerStack->addLayout(toolbar);
    headerStack->addLayout(m_searchRow);
    headerStack->addLayout(info);
    return header;
}

// Back and up at the left; the working folder's mark, "work here", new
// folder, grid or list and the search field at the right.
QHBoxLayout* BrowserTab::buildToolbar(QWidget* header)
{
    m_backButton = new SymbolButton(Symbols::Name::chevronLeft, 12, Theme::textSecond(), QSize(24, 24), header,
                                    QFont::DemiBold);
    m_upButton = new SymbolButton(Symbols::Name::chevronUp, 12, Theme::textSecond(), QSize(24, 24), header,
                                  QFont::DemiBold);
    m_workingHere = new SymbolButton(Symbols::Name::checkmarkCircleFill, 12, Theme::ok(), QSize(22, 22), header,
                                     QFont::DemiBold);
    m_workingHere->setAccessibleDescription(QStringLiteral("This is your working folder"));
    m_workingHere->setToolTip(L10n::t(L10n::Key::workingHere));
    m_workingHere->setEnabled(false);
    m_workingHere->setCursor(Qt::ArrowCursor);
    m_useHere = new TextButton(L10n::t(L10n::Key::workHere), header);
    m_newFolder = new SymbolButton(Symbols::Name::folderBadgePlus, 12, Theme::textSecond(), QSize(24, 24), header,
                                   QFont::DemiBold);
    m_newFolder->setAccessibleDescription(L10n::t(L10n::Key::newFolder));
    m_newFolder->setToolTip(L10n::t(L10n::Key::newFolder));
    // Back, up and new folder are stops of the keyboard; back and up have
    // their keys as a file manager has them (goKeys()).
    for (SymbolButton* b : {m_backButton, m_upButton, m_newFolder})
        b->setFocusPolicy(Qt::TabFocus);
    m_backButton->setToolTip(withKeys(L10n::t(L10n::Key::goBack), backKeys()));
    m_upButton->setToolTip(withKeys(L10n::t(L10n::Key::goUp), upKeys()));
    m_modeSwitch = new SegmentBar({{QStringLiteral("Grid"), 0, Symbols::Name::squareGrid2x2},
                                   {QStringLiteral("List"), 1, Symbols::Name::listBullet}},
                                  0, header);
    m_modeSwitch->setAccessibleName(QStringLiteral("Grid, List"));
    m_modeSwitch->setFixedWidth(74);
    m_search = DarkField::make(L10n::t(L10n::Key::search), header);
    m_search->setFont(Theme::font(11.5));
    // The field gives way first when the column is narrow.
    m_search->setMinimumWidth(searchMinimum);
    m_search->setMaximumWidth(132);
    m_search->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_search->setClearButtonEnabled(true);

    auto* toolbar = new QHBoxLayout;
    toolbar->setContentsMargins(0, 0, 0, 0);
    toolbar->setSpacing(8);
    for (QWidget* w : std::initializer_list<QWidget*>{m_backButton, m_upButton})
        toolbar->addWidget(w, 0, Qt::AlignVCenter);
    toolbar->addStretch(1);
    for (QWidget* w : std::initializer_list<QWidget*>{m_workingHere, m_useHere, m_newFolder, m_modeSwitch, m_search})
        toolbar->addWidget(w, 0, Qt::AlignVCenter);
    m_toolbar = toolbar;
    m_useHere->setMinimumWidth(m_useHere->sizeHint().width());
    return toolbar;
}

// Where the pane is, its status and its warning.
QHBoxLayout* BrowserTab::buildInfoRow(QWidget* header)
{
    m_crumbs = new ElidedLabel({}, Qt::ElideLeft, header);
    m_crumbs->setFont(Theme::font(11, QFont::DemiBold));
    QPalette pal = m_crumbs->palette();
    pal.setColor(QPalette::WindowText, Theme::textPrimary());
    m_crumbs->setPalette(pal);
    m_crumbs->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_status = label(Theme::font(10.5), Theme::textMuted(), header);
    m_warning = label(Theme::font(10.5, QFont::Medium), Theme::bad(), header);
    // A long warning wraps onto more lines instead of running past the card,
    // and leaves the breadcrumb a share of the row.
    m_warning->setWordWrap(true);
    QSizePolicy wrapping(QSizePolicy::Ignored, QSizePolicy::Preferred);
    wrapping.setHeightForWidth(true);
    m_warning->setSizePolicy(wrapping);
    m_warning->setMinimumWidth(96);
    auto* info = new QHBoxLayout;
    info->setContentsMargins(0, 0, 0, 0);
    info->setSpacing(10);
    info->addWidget(m_crumbs, 1);
    info->addWidget(m_status);
    // A warning takes two thirds of the room left, the breadcrumb the rest;
    // with none it takes nothing (it is hidden then).
    info->addWidget(m_warning, 2);
    return info;
}

// The contents card: the grid and the list over one model, the list hidden.
QWidget* BrowserTab::buildContents()
{
    m_model = new BrowserModel(this);
    // Only the cache is read; passes ask for pictures.
    m_model->thumbnail = [this](const QUrl& source) { return m_thumbs.object(source); };
    auto* box = new QWidget;
    buildGrid(box);
    buildList(box);
    // The box spans the card less its inset and the list's overhang on
    // either side: the list fills it, the grid stands at the card's inset.
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(0, 0, 0, 0);
    boxLayout->setSpacing(0);
    auto* gridRow = new QHBoxLayout;
    gridRow->setContentsMargins(listOverhang, 0, listOverhang, 0);
    gridRow->addWidget(m_grid);
    boxLayout->addLayout(gridRow);
    boxLayout->addWidget(m_table);
    return box;
}

// The tiles: dragged out as files, never dropped into.
void BrowserTab::buildGrid(QWidget* box)
{
    m_grid = new KeyedCollectionView(box);
    m_tiles = new TileView(m_grid);
    m_grid->setItemDelegate(m_tiles);
    m_grid->setModel(m_model);
    // 18 at the sides (4 outside the viewport and the 14 of the spacing), 14
    // between tiles.
    m_grid->setSpacing(14);
    m_grid->setSideMargin(4);
    m_grid->viewport()->installEventFilter(this);
    // Tiles leave as file URLs for other applications; nothing is dropped
    // into the grid itself (the pane takes drops).
    m_grid->setDragEnabled(true);
    m_grid->setDragDropMode(QAbstractItemView::DragOnly);
    m_grid->setDefaultDropAction(Qt::CopyAction);
    m_grid->setStyleSheet(QStringLiteral("QListView { background: transparent; }") + Theme::scrollBarSheet());
    SlimScrollBar::fit(m_grid);
}

// The list: four sortable columns sharing its width, rows selected whole.
void BrowserTab::buildList(QWidget* box)
{
    m_table = new PaneTable(box);
    m_table->setModel(m_model);
    m_table->setItemDelegateForColumn(1, new HaveDelegate(m_table));
    m_table->verticalHeader()->hide();
    m_table->verticalHeader()->setDefaultSectionSize(28);
    m_table->setShowGrid(false);
    m_table->setAlternatingRowColors(false);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setDragEnabled(false);
    m_table->viewport()->installEventFilter(this);
    m_table->setFrameShape(QFrame::NoFrame);
    m_table->setWordWrap(false);
    // The padding is the heads' own: padding the header itself would lay
    // its heads out narrower than the columns and, right to left, mirror
    // them (and the columns with them) past the list's left edge.
    m_table->setStyleSheet(QStringLiteral("QTableView { background: transparent; border: none; }"
                                          "QHeaderView { background: transparent; border: none; border-bottom: 1px solid %2; }"
                                          "QHeaderView::section { background: transparent; color: %1; border: none;"
                                          " border-bottom: 1px solid %2; padding: 3px 6px; }")
                               .arg(Theme::textMuted().name(), Theme::cardBorder().name())
                           + Theme::scrollBarSheet());
    SlimScrollBar::fit(m_table);
    m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    QHeaderView* columns = m_table->horizontalHeader();
    // The columns share the list's width (see columnWidths()); below their
    // minimums the list scrolls sideways.
    const auto widths = columnWidths(0, ColumnLeast());
    for (int c = 0; c < 4; ++c)
        m_table->setColumnWidth(c, widths[std::size_t(c)]);
    columns->setMinimumSectionSize(64);
    columns->setStretchLastSection(false);
    m_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    columns->setSectionsClickable(true);
    columns->setSortIndicatorShown(true);
    columns->setSortIndicator(-1, Qt::AscendingOrder);
    // Marked while it has the keyboard, as every list of the panes.
    FocusMark::install(m_table);
    m_table->hide();
}

// The toolbar's controls, the list's sorting and both views' selections.
void BrowserTab::connectControls()
{
    connect(m_backButton, &QAbstractButton::clicked, this, &BrowserTab::goBack);
    connect(m_upButton, &QAbstractButton::clicked, this, &BrowserTab::goUp);
    // Anywhere in the pane (a text field keeps Backspace for its text).
    const auto goKey = [this](const QKeySequence& keys, void (BrowserTab::*go)()) {
        auto* shortcut = new QShortcut(keys, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, go] {
            // The keyboard is in use: the tile it lands on shows its mark.
            if (m_grid->hasFocus())
                m_grid->markKeyboard();
            (this->*go)();
        });
    };
    for (const QKeySequence& keys : backKeys())
        goKey(keys, &BrowserTab::goBack);
    for (const QKeySequence& keys : upKeys())
        goKey(keys, &BrowserTab::goUp);
    connect(m_useHere, &QAbstractButton::clicked, this, &BrowserTab::workHere);
    connect(m_newFolder, &QAbstractButton::clicked, this, &BrowserTab::makeFolder);
    connect(m_search, &QLineEdit::textChanged, this, &BrowserTab::setSearch);
    connect(m_modeSwitch, &SegmentBar::activated, this, [this](int tag) { setMode(tag == 1 ? Mode::list : Mode::grid); });
    connect(m_table->horizontalHeader(), &QHeaderView::sortIndicatorChanged, this, [this](int column, Qt::SortOrder order) {
        if (column >= 0 && column < columnKeys.size())
            sortBy(columnKeys[column], order == Qt::AscendingOrder);
    });
    connect(m_table->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_mode == Mode::list && !m_selecting)
            publishSelection();
    });
    connect(m_grid->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (m_mode == Mode::grid && !m_selecting)
            publishSelection();
    });
    connect(m_table, &QAbstractItemView::doubleClicked, this, [this] { openSelection(); });
}

// The player bar's and the grid's keys and clicks. Every callback holds the
// pane weakly.
void BrowserTab::connectPlayerAndGrid()
{
    QPointer<BrowserTab> self(this);
    auto weak = [self](void (BrowserTab::*method)()) {
        return [self, method] {
            if (self)
                (self->*method)();
        };
    };
    m_playerBar->onPlayPause = weak(&BrowserTab::togglePlay);
    m_playerBar->onPrevious = [self] {
        if (self)
            self->step(-1);
    };
    m_playerBar->onNext = [self] {
        if (self)
            self->step(+1);
    };
    m_playerBar->onSeek = [self](double f) {
        if (!self)
            return;
        self->m_player->seekToFraction(f);
        self->updateTransport();
    };
    m_player->onFinish = [self] {
        if (self)
            self->step(+1);
    };
    m_player->onSoundChanged = [self] {
        if (self)
            self->showSound();
    };
    m_grid->onOpen = [self] {
        if (!self)
            return;
        for (const Entry& e : self->selection())
            self->open(e);
    };
    m_grid->onGoUp = weak(&BrowserTab::goUp);
    m_grid->onSpace = weak(&BrowserTab::togglePlay);
    m_grid->onDoubleClick = [self](const QModelIndex& index) {
        if (!self)
            return;
        if (const std::optional<Entry> e = safeAt(self->m_shown, index.row()))
            self->open(*e);
    };
}

// Thumbnails: one pass 0.12 s after the grid last scrolled.
void BrowserTab::buildThumbnails()
{
    m_thumbnailer = new Thumbnailer(this);
    connect(m_thumbnailer, &Thumbnailer::ready, this, &BrowserTab::thumbnailArrived);
    m_settle = new QTimer(this);
    m_settle->setSingleShot(true);
    m_settle->setInterval(120);
    m_settle->setTimerType(Qt::PreciseTimer);
    connect(m_settle, &QTimer::timeout, this, &BrowserTab::loadThumbnails);
    connect(m_grid->verticalScrollBar(), &QScrollBar::valueChanged, m_settle, qOverload<>(&QTimer::start));
}

// The context menus: one for the grid, one for the list.
void BrowserTab::buildMenus()
{
    m_gridMenu = contextMenu();
    m_listMenu = contextMenu();
    m_grid->setContextMenuPolicy(Qt::CustomContextMenu);
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_grid, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& at) { popUpMenu(m_gridMenu, m_grid->viewport(), at); });
    connect(m_table, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        m_clickedRow = m_table->indexAt(at).row();
        popUpMenu(m_listMenu, m_table->viewport(), at);
    });
    // Shift+F10 opens the same menu from the keyboard, at the current tile
    // or row (the menu key already asks through customContextMenuRequested).
    for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_grid), static_cast<QAbstractItemView*>(m_table)}) {
        auto* menuKey = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), view);
        menuKey->setContext(Qt::WidgetShortcut);
        connect(menuKey, &QShortcut::activated, view, [view] {
            const QRect current = view->visualRect(view->currentIndex());
            const QRect room = view->viewport()->rect();
            const QPoint at = current.intersects(room) ? current.intersected(room).center() : QPoint(room.left() + 8, room.top() + 8);
            Q_EMIT view->customContextMenuRequested(at);
        });
    }
    // The clicked row and the selection the menu opened on last until the
    // chosen command has run (it runs after the menu hides); a command that
    // asks first (a name, a confirmation) has taken its entries by then.
    for (QMenu* menu : {m_gridMenu, m_listMenu})
        connect(menu, &QMenu::aboutToHide, this, [this] {
            QTimer::singleShot(0, this, [this] {
                m_clickedRow = -1;
                m_menuSelection.reset();
            });
        });
}

// The player bar's clock while a track plays.
void BrowserTab::startClock()
{
    m_clock = new QTimer(this);
    m_clock->setInterval(500);
    connect(m_clock, &QTimer::timeout, this, [this] {
        if (m_player->isPlaying()) {
            m_playerBar->tick(m_player->time(), m_player->duration());
            showSound();
        }
    });
    m_clock->start();
}

// ---- browsing ----

void BrowserTab::refresh()
{
    const quint64 generation = ++m_generation;
    m_listing.abandon(); // a listing still being read gives way to this one
    auto reader = std::make_shared<Library::Reader>(m_here.toLocalFile());
    if (reader->step(listingSlice)) {
        // Small enough to read whole at once.
        m_listingRuns = false;
        landListing(generation, reader->finish());
        return;
    }
    m_listingRuns = true;
    // A folder already shown stays as it is until its new listing lands; a
    // new one fills in as it is read.
    const bool streaming = m_listedFolder != m_here;
    QList<Entry> first = reader->takeNew();
    if (streaming) {
        m_listedFolder = m_here;
        m_contents = Library::Contents();
        m_contents.entries = std::move(first);
        applyFilter();
        placeCurrent(false);
        updateChrome();
        loadThumbnails();
    }
    // The reading goes on off the main thread; only this latest listing
    // lands (the one before has given way, and drops what it still held).
    using Whole = std::optional<Library::Contents>;
    m_listing.startPaced(
        [this, reader, generation, streaming](const RunHost::Run& run) -> Whole {
            while (!run.stop().isStopped()) {
                const bool done = reader->step(listingSlice);
                if (streaming) {
                    QList<Entry> rows = reader->takeNew();
                    if (!rows.isEmpty())
                        run.post([this, generation, rows = std::move(rows)]() mutable {
                            appendListed(generation, std::move(rows));
                        });
                }
                if (done)
                    return reader->finish();
            }
            return std::nullopt;
        },
        [this, generation](Whole contents) {
            if (contents)
                landListing(generation, std::move(*contents));
        },
        [this, generation](std::exception_ptr failure) {
            if (generation == m_generation)
                m_listingRuns = false;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                qWarning().noquote() << "Reading the folder failed:" << e.what();
            } catch (...) {
                qWarning().noquote() << "Reading the folder failed";
            }
        });
}

void BrowserTab::appendListed(quint64 generation, QList<Entry> rows)
{
    if (generation != m_generation)
        return;
    QList<Entry> matching;
    for (const Entry& e : std::as_const(rows))
        if (m_needle.isEmpty() || e.name.toLower().contains(m_needle))
            matching << e;
    m_contents.entries += rows;
    m_shown += matching;
    m_model->appendRows(matching);
    updateStatus();
    if (m_shown.size() == matching.size())
        loadThumbnails();
}

void BrowserTab::landListing(quint64 generation, Library::Contents contents)
{
    if (generation != m_generation)
        return;
    m_listingRuns = false;
    // The entries selected before stay selected when they are still here,
    // and a track whose file moved since (the playing one, renamed) stays
    // selected under its new name.
    QSet<QString> kept;
    QSet<QUrl> movedFiles;
    for (const Entry& e : liveSelection()) {
        kept.insert(e.url.toString());
        if (!m_moved.isEmpty())
            for (const QUrl& file : e.allFiles())
                if (const QUrl now = movedTo(file); now != file)
                    movedFiles.insert(now);
    }
    m_moved.clear();
    auto holdsMoved = [&movedFiles](const Entry& e) {
        if (!movedFiles.isEmpty())
            for (const QUrl& file : e.allFiles())
                if (movedFiles.contains(file))
                    return true;
        return false;
    };
    const bool wasHere = m_listedFolder == m_here;
    m_listedFolder = m_here;
    m_contents = std::move(contents);
    applyFilter();
    if (wasHere && !kept.isEmpty()) {
        QItemSelection again;
        for (int row = 0; row < m_shown.size(); ++row)
            if (kept.contains(m_shown.at(row).url.toString()) || holdsMoved(m_shown.at(row)))
                again.select(m_model->index(row, 0),
                             m_model->index(row, m_mode == Mode::grid ? 0 : m_model->columnCount() - 1));
        QItemSelectionModel* chosen = m_mode == Mode::grid ? m_grid->selectionModel() : m_table->selectionModel();
        if (!again.isEmpty()) {
            m_selecting = true;
            chosen->select(again, QItemSelectionModel::Select);
            chosen->setCurrentIndex(again.indexes().first(), QItemSelectionModel::NoUpdate);
            m_selecting = false;
        }
    }
    placeCurrent(true);
    updateChrome();
    loadThumbnails();
    Q_EMIT listed();
}

void BrowserTab::reload() { refresh(); }

void BrowserTab::goTo(const QUrl& folder, bool remember)
{
    if (remember && folder != m_here)
        m_back << m_here;
    enter(folder);
}

void BrowserTab::goBack()
{
    if (m_back.isEmpty())
        return;
    enter(m_back.takeLast());
}

void BrowserTab::enter(const QUrl& folder)
{
    const QUrl left = m_here;
    m_here = folder;
    if (folder != left) {
        // A search belongs to the folder it was typed in, as in the file
        // managers people use: the next folder shows whole.
        m_needle.clear();
        if (!m_search->text().isEmpty()) {
            m_searchCleared = true;
            m_search->clear();
            m_searchCleared = false;
        }
        m_currentFrom = left;
    }
    refresh();
}

void BrowserTab::placeCurrent(bool landed)
{
    if (!m_currentFrom)
        return;
    const QAbstractItemView* view = m_mode == Mode::grid ? static_cast<QAbstractItemView*>(m_grid) : m_table;
    if (view->currentIndex().isValid()) {
        // The selection kept across the listing has its own current row.
        if (landed)
            m_currentFrom.reset();
        return;
    }
    const QString from = QDir::cleanPath(m_currentFrom->toLocalFile());
    int row = -1;
    for (int r = 0; r < m_shown.size() && row < 0; ++r)
        if (QDir::cleanPath(m_shown.at(r).url.toLocalFile()) == from)
            row = r;
    if (landed || row >= 0)
        m_currentFrom.reset();
    if (row < 0 && !m_shown.isEmpty())
        row = 0;
    if (row < 0)
        return;
    // Current only: nothing is selected, so no track starts playing.
    const QModelIndex index = m_model->index(row, 0);
    m_grid->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    m_table->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    if (m_mode == Mode::grid)
        m_grid->scrollTo(index, QAbstractItemView::EnsureVisible);
    else
        m_table->scrollTo(index);
}

QList<QKeySequence> BrowserTab::backKeys() { return {QKeySequence(Qt::ALT | Qt::Key_Left)}; }

QList<QKeySequence> BrowserTab::upKeys() { return {QKeySequence(Qt::ALT | Qt::Key_Up), QKeySequence(Qt::Key_Backspace)}; }

void BrowserTab::goUp()
{
    const QString path = m_here.toLocalFile();
    const QString parent = QFileInfo(path).path();
    QString trimmed = path;
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    if (parent == trimmed || parent == QLatin1String("/") || parent.isEmpty() || parent == QLatin1String("."))
        return;
    goTo(QUrl::fromLocalFile(parent), true);
}

void BrowserTab::setSearch(const QString& text)
{
    QString t = text;
    auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (!t.isEmpty() && blank(t.front()))
        t.remove(0, 1);
    while (!t.isEmpty() && blank(t.back()))
        t.chop(1);
    m_needle = t.toLower();
    if (m_searchCleared)
        return; // the folder it was typed in is being left: its listing filters anew
    if (m_search->text() != text)
        m_search->setText(text);
    applyFilter();
}

void BrowserTab::applyFilter()
{
    m_shown.clear();
    for (const Entry& e : m_contents.entries)
        if (m_needle.isEmpty() || e.name.toLower().contains(m_needle))
            m_shown << e;
    m_model->setRows(m_shown);
    fitColumns(); // the dates and sizes shown may need more room
    updateStatus();
}

void BrowserTab::updateStatus()
{
    if (m_contents.unreadable) {
        m_status->setText(QStringLiteral("That folder cannot be read."));
        m_warning->clear();
        m_warning->setToolTip(QString());
        m_warning->hide();
        return;
    }
    int folders = 0, tracks = 0;
    for (const Entry& e : m_shown)
        (e.kind == Entry::Kind::folder ? folders : tracks)++;
    QStringList parts;
    if (folders > 0)
        parts << QStringLiteral("%1 folder%2").arg(folders).arg(folders == 1 ? "" : "s");
    parts << QStringLiteral("%1 track%2").arg(tracks).arg(tracks == 1 ? "" : "s");
    if (m_contents.bytes() >= 1)
        parts << L10n::ltr(BrowserModel::byteCount(m_contents.bytes()));
    m_status->setText(m_shown.isEmpty() && m_needle.isEmpty() ? QStringLiteral("This folder is empty.")
                                                               : parts.join(QStringLiteral(" · ")));
    QStringList warnings;
    if (!m_contents.missing.isEmpty()) {
        QStringList missing;
        for (Asset kind : m_contents.missing)
            missing << Library::AssetInfo::label(kind).toLower();
        warnings << QStringLiteral("⚠ no ") + missing.join(QStringLiteral(" or ")) + QStringLiteral(" here");
    }
    // Names no path can carry are not shown as rows (nothing could open,
    // rename, tag or master them); the line says they are there and why,
    // in the interface's words after the fixed English warning, which then
    // stays a left-to-right run of its own.
    const Library::LeftOut left = Library::leftOut(m_contents.unusable);
    if (!left.summary.isEmpty()) {
        if (!warnings.isEmpty())
            warnings.first() = L10n::ltr(warnings.first());
        warnings << QStringLiteral("⚠ ") + left.summary;
    }
    m_warning->setText(warnings.join(QStringLiteral("  ")));
    m_warning->setToolTip(left.toolTip());
    m_warning->setHidden(warnings.isEmpty());
}

void BrowserTab::updateChrome()
{
    m_crumbs->setText(Library::crumbs(m_here, 3));
    m_crumbs->setToolTip(m_here.toLocalFile());
    m_backButton->setEnabled(!m_back.isEmpty());
    m_backButton->setTint(Theme::withAlpha(Theme::textSecond(), m_back.isEmpty() ? 0.35 : 1.0));
    const bool isHome = m_here == Session::shared().destination();
    m_useHere->setText(L10n::t(L10n::Key::workHere));
    m_useHere->setMinimumWidth(m_useHere->sizeHint().width()); // never cut
    m_useHere->setVisible(!isHome);
    m_useHere->setEnabled(!isHome);
    m_workingHere->setVisible(isHome);
    placeSearch();
}


void BrowserTab::setMode(Mode mode)
{
    m_mode = mode;
    m_modeSwitch->setSelectedTag(int(mode));
    m_grid->setVisible(mode == Mode::grid);
    m_table->setVisible(mode == Mode::list);
}

int BrowserTab::compareBy(const QString& key, const Entry& a, const Entry& b)
{
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
    if (key == QLatin1String("size"))
        return cmp(a.bytes, b.bytes);
    if (key == QLatin1String("added"))
        return cmp(a.modified, b.modified);
    if (key == QLatin1String("have"))
        return cmp(a.has().size(), b.has().size());
    return Library::compareNames(a.name, b.name);
}

void BrowserTab::sortBy(const QString& key, bool ascending)
{
    if (key.isEmpty())
        return;
    // Ascending is a stable sort; descending is its exact reverse within each
    // kind, so entries with equal keys swap their order too. Folders stay on top.
    QList<Entry> sorted = m_shown;
    std::stable_sort(sorted.begin(), sorted.end(), [&](const Entry& a, const Entry& b) {
        if (a.kind != b.kind)
            return a.kind == Entry::Kind::folder;
        return compareBy(key, a, b) < 0;
    });
    if (!ascending) {
        auto firstTrack = std::find_if(sorted.begin(), sorted.end(),
                                       [](const Entry& e) { return e.kind == Entry::Kind::track; });
        std::reverse(sorted.begin(), firstTrack);
        std::reverse(firstTrack, sorted.end());
    }
    m_shown = sorted;
    m_model->setRows(m_shown);
}
