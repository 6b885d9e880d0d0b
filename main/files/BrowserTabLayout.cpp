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

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

std::array<int, 4> BrowserTab::columnWidths(int available, int sizeLeast, int addedLeast)
{
    // Name, Have, Size, Added: in proportion to their natural widths, none
    // below its minimum; the rounding is settled on the name.
    constexpr std::array<int, 4> natural{300, 120, 88, 110};
    const std::array<int, 4> least{140, 90, std::max(64, sizeLeast), std::max(80, addedLeast)};
    const int leastSum = least[0] + least[1] + least[2] + least[3];
    // Narrower than that (the tools column is), the name gives up room first,
    // down to nameFloor, so all four columns still show without scrolling
    // sideways; the others keep what their marks, sizes and dates need.
    if (available <= leastSum) {
        std::array<int, 4> out = least;
        out[0] = std::max(nameFloor, least[0] - (leastSum - available));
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

std::pair<int, int> BrowserTab::sizeAndAddedLeast() const
{
    // The cell's text margins (3 each side) and a point of air.
    constexpr int margins = 7;
    int widest[2] = {0, 0};
    for (int row = 0; row < m_model->rowCount(); ++row)
        for (int c : {2, 3}) {
            const QModelIndex at = m_model->index(row, c);
            const QFontMetrics metrics(at.data(Qt::FontRole).value<QFont>());
            widest[c - 2] = std::max(widest[c - 2], metrics.horizontalAdvance(at.data().toString()));
        }
    return {std::max(64, widest[0] + margins), std::max(80, widest[1] + margins)};
}

void BrowserTab::fitColumns()
{
    const auto [sizeLeast, addedLeast] = sizeAndAddedLeast();
    const auto widths = columnWidths(m_table->viewport()->width(), sizeLeast, addedLeast);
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
