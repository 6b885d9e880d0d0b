#pragma once
// The scene crate as the build writes it: plain constant rows made by
// scripts/gen_prompt_crate.py from resources/prompt/crate.txt (UTF-8, NFC).
// Prompt::crate() turns them into Prompt::Scene records once; the authored
// voice kinds are kept beside the voices so the crate's checks can compare
// them with Prompt::kindOfVoice.
#include <QtGlobal>

namespace Prompt::detail {

struct CrateList {
    const char* const* items;
    int count;
};

struct CrateRow {
    const char* id;
    const char* family;
    const char* place;
    const char* year;
    qint64 bpmLow;
    qint64 bpmHigh;
    CrateList genres;
    CrateList keys;
    CrateList moods;
    CrateList voices;
    CrateList details;
    CrateList motions;
    CrateList subjects;
    // One of Prompt::voiceKinds() per voice, as the crate's author meant it.
    const char* const* voiceKinds;
};

extern const CrateRow crateRows[];
extern const int crateRowCount;

} // namespace Prompt::detail
