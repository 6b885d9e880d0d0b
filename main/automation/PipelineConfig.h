#pragma once
// What one automation pipeline run works on: the workspace (empty for the whole
// library), the kinds of file to fetch, the save folder and the session token.
// A plain record; the downloader pane builds one from its current choices.
#include "service/Records.h"

#include <QSet>
#include <QString>
#include <QUrl>

struct PipelineConfig {
    QString workspace;
    QSet<Asset> assets;
    QUrl destination;
    QString token;

    friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};
