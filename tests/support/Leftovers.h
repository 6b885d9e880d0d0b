#pragma once
// Names of leftovers as an interrupted run of the app leaves them: our
// temporary pattern with the mark the app puts on every temporary it makes,
// claimed by no writer, so the sweep where a run starts takes them.
#include "platform/SafeWrite.h"

#include <QFileInfo>
#include <QString>

namespace Leftovers {

// A fresh marked name for a leftover in `folder` made for `purpose`
// ("download", "tagging", "copying"…); nothing is made on disk.
inline QString name(const QString& folder, const QString& purpose)
{
    const QString claimed = SafeWrite::claim(folder + "/target", purpose);
    SafeWrite::endClaim(claimed);
    return QFileInfo(claimed).fileName();
}

} // namespace Leftovers
