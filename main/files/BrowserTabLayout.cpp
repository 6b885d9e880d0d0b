// The files pane's layout as its size changes: the full or the compact
// layout for its height, the list's column widths, the search field's row,
// the tiles' size.
#include "files/BrowserTab.h"

#include "files/BrowserModel.h"
#include "files/KeyedCollectionView.h"
#include "files/TileView.h"
#include "ui/CardView.h"
#include "ui/PlayerBar.h"
#include "ui/SegmentBar.h"
#include "ui/SymbolButton.h"
#include "ui/TextButton.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

std::array<int, 4> BrowserTab::columnWidths(int available, const ColumnLeast& room)
{
    // Name, Have, Size, Added: in proportion to their natural widths, none
    // below its least; the rounding is settled on the name.
    constexpr std::array<int, 4> natural{300, 120, 88, 110};
    const std::array<int, 4>& least = room.least;
    const int leastSum = least[0] + least[1] + least[2] + least[3];
    if (available <= leastSum) {
        // The name keeps its least; the others give way first, none below
        // its floor: Size and Added the room around their texts, then Have
        // closes up its marks.
        std::array<int, 4> out = least;
        int missing = leastSum - available;
        for (std::size_t c : {2, 3, 1}) {
            const int give = std::clamp(out[c] - room.floor[c], 0, missing);
            out[c] -= give;
            missing -= give;
        }
        return out;
    }
    std::array<int, 4> out{};
    // Columns held at their minimum leave the rest to share the remainder.
    std::array<bool, 4> held{};
    for (int pass = 0; pass < 4; ++pass) {
        int free = available, share = 0;
        for (std::size_t c = 0; c < 4; ++c) {
            if (held[c])
                free -= least[c];
            else
                share += natural[c];
        }
        bool changed = false;
        for (std::size_t c = 0; c < 4; ++c) {
            if (held[c]) {
                out[c] = least[c];
                continue;
            }
            out[c] = int(std::floor(double(free) * natural[c] / share));
            if (out[c] < least[c]) {
                held[c] = true;
                changed = true;
            }
        }
        if (!changed)
            break;
    }
    int sum = 0;
    for (std::size_t c = 0; c < 4; ++c) {
        out[c] = std::max(out[c], least[c]);
        sum += out[c];
    }
    out[0] += available - sum;
    return out;
}

int BrowserTab::haveMarksWidth()
{
    // 4 before the first mark, 2 of air after the last; every mark as wide
    // as its bold, present form.
    const QFontMetricsF bold(Theme::font(12, QFont::Bold));
    qreal marks = 0;
    for (Library::Asset kind : Library::AssetInfo::allCases())
        marks += bold.horizontalAdvance(Library::AssetInfo::symbol(kind));
    return 4 + int(std::ceil(marks)) + 2;
}

BrowserTab::ColumnLeast BrowserTab::columnLeast() const
{
    // The cell's text margins (3 each side) and a point of air; the heads
    // are padded 6 each side.
    constexpr int margins = 7;
    constexpr int headPadding = 12;
    int widest[2] = {0, 0};
    for (int row = 0; row < m_model->rowCount(); ++row)
        for (int c : {2, 3}) {
            const QModelIndex at = m_model->index(row, c);
            const QFontMetrics metrics(at.data(Qt::FontRole).value<QFont>());
            widest[c - 2] = std::max(widest[c - 2], metrics.horizontalAdvance(at.data().toString()) + margins);
        }
    const QFontMetrics head(m_table->horizontalHeader()->font());
    std::array<int, 4> heads{};
    for (int c = 0; c < 4; ++c)
        heads[std::size_t(c)] = head.horizontalAdvance(m_model->headerData(c, Qt::Horizontal).toString()) + headPadding;
    ColumnLeast out;
    out.floor = {nameLeast, std::max(haveMarksWidth(), heads[1]), std::max(widest[0], heads[2]),
                 std::max(widest[1], heads[3])};
    out.least = {nameLeast, std::max(90, out.floor[1]), std::max(64, out.floor[2]), std::max(80, out.floor[3])};
    return out;
}

void BrowserTab::fitColumns()
{
    const auto widths = columnWidths(m_table->viewport()->width(), columnLeast());
    // A column that gives way may go below the heads' usual least width.
    QHeaderView* heads = m_table->horizontalHeader();
    heads->setMinimumSectionSize(std::min(64, *std::min_element(widths.begin(), widths.end())));
    for (int c = 0; c < 4; ++c)
        m_table->setColumnWidth(c, widths[std::size_t(c)]);
}

void BrowserTab::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeSearch();
    fitHeight();
}

namespace {

// The air of the pane's two layouts: above the first card, between the
// cards, above and below the player bar.
struct Air {
    int top, between, overBar, underBar;
};
constexpr Air fullAir{14, 12, 10, 14};
constexpr Air compactAir{8, 8, 6, 8};
constexpr int sideMargin = 14;

int heightAt(const QWidget* w, int width)
{
    return w->hasHeightForWidth() ? w->heightForWidth(width) : w->sizeHint().height();
}

} // namespace

int BrowserTab::fullHeight() const
{
    // Top to bottom: the folder card and the contents card, each with its
    // heading, the contents card holding one row of tiles with the spacing
    // above and below it, then the player bar. Widths are the pane's (the
    // column's scroll bar, when it shows, takes a few points off them).
    const int inner = width() - 2 * sideMargin - 2 * CardView::sideInset;
    const int heading = m_folderCard->heading()->sizeHint().height() + CardView::headingGap;
    const int card = CardView::headingTop + heading + CardView::titledBottom;
    const int row = tileSize(inner).height() + 2 * m_grid->spacing();
    return fullAir.top + card + heightAt(m_header, inner) + fullAir.between + card + row + fullAir.overBar
           + heightAt(m_playerBar, width() - 2 * sideMargin) + fullAir.underBar;
}

void BrowserTab::fitHeight()
{
    if (!m_folderCard || width() <= 0 || height() <= 0)
        return;
    const int need = fullHeight();
    const bool compact = height() < (m_compact ? need + compactSlack : need);
    if (compact != m_compact)
        setCompact(compact);
}

void BrowserTab::setCompact(bool compact)
{
    m_compact = compact;
    const Air& air = compact ? compactAir : fullAir;
    for (CardView* card : {m_folderCard, m_contentsCard})
        card->heading()->setVisible(!compact);
    m_cards->setContentsMargins(sideMargin, air.top, sideMargin, 0);
    m_cards->setSpacing(air.between);
    m_transport->setContentsMargins(sideMargin, air.overBar, sideMargin, air.underBar);
}

void BrowserTab::placeSearch()
{
    // Everything on one row when it fits with the field at its least width;
    // otherwise the field moves to the row below. The room is the scrolling
    // column's width (the pane's, less the column's scroll bar when it shows)
    // less its margins and the card's insets (14 each side).
    if (!m_toolbar || !m_searchRow)
        return;
    const int width = (m_document ? m_document->width() : this->width()) - 2 * 14 - 2 * CardView::sideInset;
    int row = 0;
    for (QWidget* w : std::initializer_list<QWidget*>{m_backButton, m_upButton, m_workingHere, m_useHere, m_newFolder,
                                                      m_modeSwitch}) {
        if (!w->isHidden())
            row += std::max(w->minimumWidth(), w->sizeHint().width()) + m_toolbar->spacing();
    }
    const bool ownRow = width < row + searchMinimum;
    if (ownRow == (m_searchRow->indexOf(m_search) >= 0))
        return;
    if (ownRow) {
        m_toolbar->removeWidget(m_search);
        m_search->setMaximumWidth(QWIDGETSIZE_MAX);
        m_searchRow->addWidget(m_search, 1);
    } else {
        m_searchRow->removeWidget(m_search);
        m_search->setMaximumWidth(132);
        m_toolbar->addWidget(m_search, 0, Qt::AlignVCenter);
    }
    fitHeight(); // the folder card's height has changed
}

QSize BrowserTab::tileSize(int width)
{
    const int w = int(std::floor((std::max(width - 36, 120) - 28) / 3.0));
    return {w, int(std::floor(w * 0.86)) + 44};
}

int BrowserTab::gridWidth() const
{
    // The side margins (4 each) lie outside the layout width; the list view
    // wraps a tile whose spacing reaches within 2 of the layout's edge, so
    // those 2 are not counted.
    return m_grid->layoutWidth() + 8 - 2;
}

bool BrowserTab::eventFilter(QObject* watched, QEvent* event)
{
    // A right click opens the context menu without changing the selection
    // (which would publish and play the track under the pointer): the menu's
    // commands act on what is selected, in the list else on the clicked row.
    if ((watched == m_grid->viewport() || watched == m_table->viewport())
        && (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
        && static_cast<QMouseEvent*>(event)->button() == Qt::RightButton)
        return true;
    if (watched == m_document && event->type() == QEvent::Resize)
        placeSearch();
    if (watched == m_header && event->type() == QEvent::LayoutRequest)
        fitHeight(); // a warning shown, hidden or wrapped anew
    if (watched == m_grid->viewport() && event->type() == QEvent::Resize)
        m_tiles->setItemSize(tileSize(gridWidth()));
    if (m_table && watched == m_table->viewport() && event->type() == QEvent::Resize)
        fitColumns();

    return QWidget::eventFilter(watched, event);
}
