#pragma once
// The DJ set as the pane's table shows it: per track in set order its number,
// title, tempo, Camelot key and energy. The key is green when it mixes with
// the track before it (one step or less on the wheel) and in the accent colour
// when it does not; the first track's has no neighbour. Titles are
// left-to-right isolates, so "001 - Song" keeps its order in right-to-left
// text. The model keeps its own copy of the set. Main thread only.
#include "dj/Records.h"

#include <QAbstractTableModel>
#include <QFont>
#include <QStringList>

#include <vector>

class DJSetModel : public QAbstractTableModel {
public:
    explicit DJSetModel(QObject* parent = nullptr);

    // The columns' identifiers (header data under Qt::UserRole).
    static QStringList identifiers() { return {"n", "title", "bpm", "key", "energy"}; }

    // The font of a column's cells: the system font for titles, the fixed one
    // for the numbers.
    static QFont cellFont(int column);

    // Replaces the rows.
    void setTracks(std::vector<DJ::Analysis> tracks);
    const std::vector<DJ::Analysis>& tracks() const { return tracks_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::vector<DJ::Analysis> tracks_;
};
