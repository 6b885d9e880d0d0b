#pragma once
// The stored watermarks, one per use ("master", "dj", "auto"), under the flat
// keys "watermark.<id>.on", ".file", ".level", ".placement", plus
// "watermarkLastFile", the tag file last stored by any use. Also the integer
// codes that stand for placements in storage and in the placement menu, and
// the one-time copy of the earlier single watermark's keys. Every call reads
// or writes the settings afresh and is safe from any thread.
#include "mastering/Master.h"

#include <QList>
#include <QString>

namespace WatermarkSettings {

// The watermark stored for `id` (migration run first): off, no file, -18 dB and
// every 60 seconds for whatever is not stored. A stored file that no longer
// exists reads as no file; an empty ".file" entry means no file and does not
// fall back to "watermarkLastFile".
Master::Watermark stored(const QString& id);

// Stores the watermark under `id`; a chosen file also becomes "watermarkLastFile".
void store(const QString& id, const Master::Watermark& watermark);

// Copies the legacy keys "watermarkOn", "watermarkFile", "watermarkLevel" and
// "watermarkPlacement" to the "master" watermark, once: nothing happens when
// "watermark.master.file" is stored or "watermarkFile" holds no path.
void migrateIfNeeded();

// Placement codes: startAndEnd 0, everySeconds(n) n, scattered(n) -n,
// timesAcross(n) 1000 + n.
Master::Placement placement(int code);
int tag(const Master::Placement& placement);

// The rows of the placement menu, in order, titled in the interface language.
struct PlacementRow {
    QString title;
    int code = 0;
};
QList<PlacementRow> placements();

// The title of the first row whose code is the placement's; empty when none is.
QString placementName(const Master::Placement& placement);

// The levels the level menu offers, in dB, in order.
QList<int> levels();

} // namespace WatermarkSettings
