/*
 * Configures a run's progress bar and a listing table to the pane look: the bar through a style
 * sheet built from theme colours, the table through view and header settings and the focus mark.
 */
#include "ui/PaneChrome.h"

#include "ui/FocusMark.h"
#include "ui/Theme.h"

#include <QHeaderView>
#include <QProgressBar>
#include <QTableView>

namespace PaneChrome {

void setUpRunBar(QProgressBar* bar)
{
    // The value is a fraction of a run scaled by 1000, so 0.25 done is 250; the bar starts empty
    // and hidden.
    bar->setRange(0, 1000);
    bar->setValue(0);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    // The track keeps its alpha (HexArgb), so the 8% white stays translucent, while the chunk is
    // the opaque accent; a 3 px radius is half the 6 px height, which gives round ends.
    bar->setStyleSheet(
        QStringLiteral("QProgressBar { background: %1; border: 0; border-radius: 3px; }"
                       "QProgressBar::chunk { background: %2; border-radius: 3px; }")
            .arg(Theme::white(0.08).name(QColor::HexArgb), Theme::accent().name(QColor::HexRgb)));
    bar->hide();
}

void setUpListTable(QTableView* table)
{
    table->setFrameShape(QFrame::NoFrame);
    table->setShowGrid(false);
    table->setAlternatingRowColors(false);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    // The keyboard stops at the list (Tab and Shift+Tab leave it again, see
    // PaneTable): the arrow keys and Page Up/Down move through its rows.
    table->setFocusPolicy(Qt::StrongFocus);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setTextElideMode(Qt::ElideRight);
    table->setWordWrap(false);
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->verticalHeader()->hide();
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    QHeaderView* header = table->horizontalHeader();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setStretchLastSection(false);
    header->setHighlightSections(false);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    FocusMark::install(table);
}

} // namespace PaneChrome
