#pragma once
// The key a Camelot code ("8A", "11B") names, for tests that write their
// expectations the way the DJ pane shows keys. An unknown code ends the test.
#include "dj/Records.h"

#include <QString>
#include <QtGlobal>

inline DJ::Key camelot(const QString& code)
{
    for (int tonic = 0; tonic < 12; ++tonic)
        for (bool minor : {false, true}) {
            const DJ::Key key{tonic, minor};
            if (key.camelot() == code)
                return key;
        }
    qFatal("no key %s", qPrintable(code));
}
