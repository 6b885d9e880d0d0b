#pragma once
// The namer pane's table: per planned rename, the stem a track has now and
// the one it would get, which can be typed over. A row that changes shows its
// old stem grey and its new one green; a row that keeps its stem is muted in
// both. Stems are left-to-right isolates for right-to-left text. The model
// keeps its own copy of the plan. Main thread only.
#include "files/TrackNamer.h"

#include <QAbstractTableModel>
#include <QList>

#include <functional>

class NamerModel : public QAbstractTableModel {
public:
    explicit NamerModel(QObject* parent = nullptr);

    // A name typed into a row's "to" cell: the track's current stem and the
    // text as typed. Called from the event loop after the edit has ended, so
    // the plan may be rebuilt without pulling the rows from under the editor;
    // the edit belongs to the track that was edited even if rows move by then.
    std::function<void(const QString& from, const QString& text)> onEdited;

    // Replaces the rows.
    void setPlan(QList<TrackNamer::Rename> plan);
    const QList<TrackNamer::Rename>& plan() const { return m_plan; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

private:
    QList<TrackNamer::Rename> m_plan;
};
