#pragma once
// One track on disk, as the files pane hands it to the tool panes and the
// pipeline: its name (the track key) and its audio, artwork and lyrics files.
#include <QString>
#include <QUrl>

#include <optional>

struct TrackRef {
    QString name;
    std::optional<QUrl> audio;
    std::optional<QUrl> artwork;
    std::optional<QUrl> lyrics;

    bool isUsable() const { return audio.has_value(); }
    friend bool operator==(const TrackRef&, const TrackRef&) = default;
};
