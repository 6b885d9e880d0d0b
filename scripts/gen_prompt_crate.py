#!/usr/bin/env python3
"""Turns the scene crate of the prompt generator into a constant C++ table.

    gen_prompt_crate.py --source <resources/prompt/crate.txt> --out <PromptCrateData.cpp>

The source holds one block per scene (see the comment at its top). The build
stops, naming the file and line, when the file has the wrong shape:

  * not exactly 106 scenes; an id that is not lower-case words and numbers
    joined by hyphens, or that is given twice;
  * a family that is not one of the 14, families in another order of first
    appearance, or a family with another number of scenes;
  * a year that is not four digits; a tempo range that is not two whole
    numbers, the first not above the second;
  * a field missing, given twice or unknown; a list whose size is not the one
    its row must have; an empty entry, an entry with white space at either
    end, an entry given twice in one scene, a "|" inside an entry;
  * a genre or a mood that is not lower case; a voice whose kind is not one
    of female, male, several, spoken, single, none.

Texts are stored in Unicode normalisation form C. The output is rewritten
only when its content changes.
"""
import argparse
import os
import re
import sys
import unicodedata

SCENE_COUNT = 106

# The families in the order they first occur, with their number of scenes.
FAMILIES = [
    ("house", 6), ("techno", 7), ("hiphop", 11), ("rock", 11), ("experimental", 6),
    ("global", 7), ("metal", 6), ("soul", 11), ("country", 5), ("folk", 6),
    ("latin", 7), ("pop", 12), ("ambient", 5), ("jazz", 6),
]

# List sizes: the usual size and the rows (counted from 1) that differ.
SIZES = {
    "genres": (4, {2: 3, 8: 1, 20: 5}),
    "keys": (2, {8: 1}),
    "moods": (4, {20: 3, 24: 3, 31: 3, 49: 3, 53: 3, 56: 3, 58: 3, 88: 3, 8: 2}),
    "voices": (3, {8: 2}),
    "details": (5, {1: 6, 54: 6, 67: 6, 79: 6, 96: 6}),
    "motions": (3, {8: 2}),
    "subjects": (4, {7: 3, 8: 3}),
}

# Field order of the C++ rows.
LISTS = ["genres", "keys", "moods", "voices", "details", "motions", "subjects"]

VOICE_KINDS = {
    "female": "female voice",
    "male": "male voice",
    "several": "several voices",
    "spoken": "spoken or rapped",
    "single": "a single voice",
    "none": "no voice",
}

ID_RE = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)*$")
YEAR_RE = re.compile(r"^[0-9]{4}$")
BPM_RE = re.compile(r"^([0-9]+)-([0-9]+)$")


class Fault(Exception):
    pass


def text(raw, where):
    value = unicodedata.normalize("NFC", raw)
    if not value:
        raise Fault(f"{where}: empty entry")
    if value != value.strip():
        raise Fault(f"{where}: white space at the start or end of {value!r}")
    return value


def parse(path):
    scenes = []
    current = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, line in enumerate(lines, 1):
        where = f"{path}:{number}"
        if not line.strip() or line.startswith("#"):
            continue
        word, _, rest = line.partition(" ")
        if word == "scene":
            parts = [p.strip() for p in rest.split("|")]
            if len(parts) != 4:
                raise Fault(f"{where}: a scene line is 'scene <id> | <family> | <year> | <low>-<high>'")
            current = {"line": number, "id": text(parts[0], where), "family": text(parts[1], where),
                       "year": text(parts[2], where), "bpm": parts[3],
                       "voices": [], "kinds": [], "details": [], "motions": [], "subjects": []}
            scenes.append(current)
            continue
        if current is None:
            raise Fault(f"{where}: '{word}' before the first scene line")
        if word in ("place", "genres", "keys", "moods"):
            if word in current:
                raise Fault(f"{where}: '{word}' given twice for {current['id']}")
            current[word] = text(rest, where) if word == "place" else [text(p.strip(), where) for p in rest.split("|")]
        elif word == "voice":
            kind, bar, description = rest.partition("|")
            kind = kind.strip()
            if not bar or kind not in VOICE_KINDS:
                raise Fault(f"{where}: a voice line is 'voice <kind> | <description>', kind one of {', '.join(VOICE_KINDS)}")
            current["voices"].append(text(description.strip(), where))
            current["kinds"].append(VOICE_KINDS[kind])
        elif word in ("detail", "motion", "subject"):
            if "|" in rest:
                raise Fault(f"{where}: '|' inside an entry")
            current[word + "s"].append(text(rest, where))
        else:
            raise Fault(f"{where}: unknown field '{word}'")
    return scenes


def check(scenes, path):
    if len(scenes) != SCENE_COUNT:
        raise Fault(f"{path}: {len(scenes)} scenes, expected {SCENE_COUNT}")
    seen_ids = set()
    order = []
    counts = {}
    for row, scene in enumerate(scenes, 1):
        where = f"{path}:{scene['line']} (row {row}, {scene['id']})"
        if not ID_RE.match(scene["id"]):
            raise Fault(f"{where}: the id must be lower-case words and numbers joined by hyphens")
        if scene["id"] in seen_ids:
            raise Fault(f"{where}: the id is given twice")
        seen_ids.add(scene["id"])
        family = scene["family"]
        if family not in dict(FAMILIES):
            raise Fault(f"{where}: unknown family '{family}'")
        if family not in order:
            order.append(family)
        counts[family] = counts.get(family, 0) + 1
        if not YEAR_RE.match(scene["year"]):
            raise Fault(f"{where}: the year must be four digits")
        m = BPM_RE.match(scene["bpm"])
        if not m or int(m.group(1)) > int(m.group(2)):
            raise Fault(f"{where}: the tempo range must be '<low>-<high>' with low not above high")
        scene["bpm"] = (int(m.group(1)), int(m.group(2)))
        if "place" not in scene:
            raise Fault(f"{where}: no place")
        for name in LISTS:
            if name not in scene:
                raise Fault(f"{where}: no {name}")
            usual, exceptions = SIZES[name]
            want = exceptions.get(row, usual)
            entries = scene[name]
            if len(entries) != want:
                raise Fault(f"{where}: {len(entries)} {name}, this row has {want}")
            if len(set(entries)) != len(entries):
                raise Fault(f"{where}: an entry of {name} is given twice")
            if name in ("genres", "moods"):
                for e in entries:
                    if e != e.lower():
                        raise Fault(f"{where}: {name} are lower case: '{e}'")
    wanted_order = [f for f, _ in FAMILIES]
    if order != wanted_order:
        raise Fault(f"{path}: families first occur in the order {order}, expected {wanted_order}")
    for family, n in FAMILIES:
        if counts.get(family) != n:
            raise Fault(f"{path}: family '{family}' has {counts.get(family)} scenes, expected {n}")


def literal(value):
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def render(scenes):
    out = [
        "// Generated by scripts/gen_prompt_crate.py from resources/prompt/crate.txt. Do not edit.",
        '#include "prompt/CrateRows.h"',
        "",
        "namespace Prompt::detail {",
        "namespace {",
    ]
    for i, scene in enumerate(scenes):
        for name in LISTS + ["kinds"]:
            entries = ", ".join(literal(e) for e in scene[name])
            out.append(f"const char* const r{i}_{name}[] = {{{entries}}};")
    out.append("} // namespace")
    out.append("")
    out.append(f"const CrateRow crateRows[{len(scenes)}] = {{")
    for i, scene in enumerate(scenes):
        lists = ", ".join(f"{{r{i}_{name}, {len(scene[name])}}}" for name in LISTS)
        out.append(f"    {{{literal(scene['id'])}, {literal(scene['family'])}, {literal(scene['place'])}, "
                   f"{literal(scene['year'])}, {scene['bpm'][0]}, {scene['bpm'][1]}, {lists}, r{i}_kinds}},")
    out.append("};")
    out.append(f"const int crateRowCount = {len(scenes)};")
    out.append("")
    out.append("} // namespace Prompt::detail")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    try:
        scenes = parse(args.source)
        check(scenes, args.source)
    except (Fault, UnicodeDecodeError, OSError) as e:
        print(f"gen_prompt_crate: {e}", file=sys.stderr)
        return 1
    content = render(scenes)
    try:
        with open(args.out, encoding="utf-8") as f:
            if f.read() == content:
                return 0
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
