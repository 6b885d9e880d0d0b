// The files pane's tile pictures: which rows a pass looks at, asking the
// thumbnailer for their pictures and showing them as they arrive.
#include "files/BrowserTab.h"

#include "files/BrowserModel.h"
#include "files/KeyedCollectionView.h"
#include "files/Thumbnailer.h"

#include <QWindow>

#include <algorithm>
#include <numeric>

using Library::Asset;
using Library::Entry;

QUrl BrowserTab::pictureSource(const Entry& entry, bool* video)
{
    if (video)
        *video = false;
    if (entry.kind != Entry::Kind::track)
        return {};
    if (const auto art = firstOf(entry, Asset::artwork))
        return *art;
    if (const auto clip = firstOf(entry, Asset::video)) {
        if (video)
            *video = true;
        return *clip;
    }
    return {};
}

QList<int> BrowserTab::visibleEntries() const
{
    const int count = int(m_shown.size());
    auto first120 = [count] {
        QList<int> rows(std::min(count, 120));
        std::iota(rows.begin(), rows.end(), 0);
        return rows;
    };
    const QRect view = m_grid->viewport()->rect();
    if (count == 0 || !m_grid->isVisible() || view.isEmpty())
        return first120();
    // Tiles are laid out row after row, so their tops only grow with the row
    // number: the visible ones are found by two binary searches.
    auto rect = [this](int row) { return m_grid->visualRect(m_model->index(row, 0)); };
    int lo = 0, hi = count; // first row whose bottom reaches the view
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (rect(mid).bottom() < view.top())
            lo = mid + 1;
        else
            hi = mid;
    }
    const int first = lo;
    lo = first;
    hi = count; // first row whose top lies below the view
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (rect(mid).top() <= view.bottom())
            lo = mid + 1;
        else
            hi = mid;
    }
    const int last = lo - 1;
    if (first > last || !rect(first).intersects(view))
        return first120();
    const int from = std::max(first - 40, 0), to = std::min(last + 40, count);
    if (from >= to)
        return first120();
    QList<int> rows(to - from);
    std::iota(rows.begin(), rows.end(), from);
    return rows;
}

void BrowserTab::loadThumbnails()
{
    const QWindow* window = this->window()->windowHandle();
    const qreal scale = window ? window->devicePixelRatio() : 2.0;
    const QSize box(qRound(108 * scale), qRound(108 * scale));
    // Rows are looked up after the grid's pending layout, so a pass just
    // after a reload sees the tiles where they will be drawn.
    if (m_grid->isVisible())
        m_grid->doItemsLayout();
    m_lastPass.clear();
    ++m_passes;
    for (int row : visibleEntries()) {
        bool video = false;
        const QUrl source = pictureSource(m_shown[row], &video);
        if (source.isEmpty() || m_thumbs.contains(source))
            continue;
        m_lastPass << row;
        m_thumbnailer->ask(source, video ? Thumbnailer::Kind::video : Thumbnailer::Kind::image, box);
    }
    if (onThumbnailPass)
        onThumbnailPass();
}

QImage BrowserTab::cachedThumbnail(const QUrl& source) const
{
    const QImage* image = m_thumbs.object(source);
    return image ? *image : QImage();
}

void BrowserTab::thumbnailArrived(const QUrl& source, const QImage& image)
{
    m_thumbs.insert(source, new QImage(image));
    for (int row = 0; row < m_shown.size(); ++row) {
        const Entry& e = m_shown[row];
        if (e.kind == Entry::Kind::track && (firstOf(e, Asset::artwork) == source || firstOf(e, Asset::video) == source)) {
            m_model->thumbnailChanged(row);
            return;
        }
    }
}
