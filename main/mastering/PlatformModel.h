#pragma once
// The mastering pane's platform table: one row per publishing target, in the
// order of Master::platforms(), with what that platform does to the measured
// file (the gain it applies, or that it plays it as it is) and how sure that
// figure is. Gains are green when the platform turns the file up, red when it
// turns it down, muted when nothing changes. Empty until a reading is set.
// The model keeps its own rows. Main thread only.
#include "audio/Loudness.h"
#include "mastering/Platforms.h"

#include <QAbstractTableModel>
#include <QStringList>

#include <vector>

class PlatformModel : public QAbstractTableModel {
public:
    struct Row {
        Master::Platform platform;
        double change = 0; // dB the platform applies
    };

    explicit PlatformModel(QObject* parent = nullptr);

    static QStringList titles() { return {"Platform", "Does this", "Evidence"}; }
    static QStringList identifiers() { return {"platform", "change", "source"}; }

    // The rows for `reading`: every platform with the change it applies.
    void setReading(const Sound::Reading& reading);
    // No rows (no reading, or one that failed).
    void clear();
    const std::vector<Row>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    std::vector<Row> rows_;
};
