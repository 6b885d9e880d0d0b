#!/usr/bin/env python3
"""Generates the interface-text key enumeration and tables from resources/l10n.

    gen_l10n.py --source <resources/l10n> --header <L10nKeys.h> --data <L10nData.cpp>

Reads en.tsv (the master list: its order is the order of L10n::Key) and the file
of every other language, checks them, and writes a C++ header with
`enum class L10n::Key` and a source file with the tables. Any fault stops the
build with a message naming the file and line:

  * a line that is not `key<TAB>text`, an unknown escape, text that is not UTF-8,
    text that begins or ends with white space;
  * a key that English does not have, a key given twice, a key left out;
  * placeholders ("%@", "%d", "%.1f", "%.0f") that differ from English in kind,
    number or order, or a "%" that starts none of them (write "%%");
  * the site marker "{site}" used a different number of times than in English;
  * a text English leaves empty that is not empty, or the reverse;
  * a key that stays English in every language whose text differs from English;
  * a file for a code that is not one of the 15 languages.

Languages still being written: resources/l10n/PENDING lists, one per line, the
codes whose file does not exist yet. A language in that list must have NO file
(so a finished file must be taken off the list in the same commit), and a
language that is neither in the list nor has a file is an error. Pending
languages get no table and fall back to English at run time. Once all 15 files
exist the list is deleted, and from then on every file is required.

Outputs are rewritten only when their content changes.
"""
import argparse
import os
import re
import sys

# The interface languages, in the order the settings window lists them.
LANGUAGES = [
    ("en", "English"),
    ("es", "Español"),
    ("de", "Deutsch"),
    ("fr", "Français"),
    ("it", "Italiano"),
    ("pt", "Português"),
    ("zh", "中文"),
    ("ja", "日本語"),
    ("ko", "한국어"),
    ("ru", "Русский"),
    ("ar", "العربية"),
    ("hi", "हिन्दी"),
    ("tr", "Türkçe"),
    ("vi", "Tiếng Việt"),
    ("id", "Bahasa Indonesia"),
]

# Keys whose text is the English text in every language.
FIXED_ENGLISH = [
    "tabDJ", "menuSite",
    "instGetting", "instGettingBody", "instReady", "instReadyBody", "instRestart",
    "instLater", "instFailed", "instFailedBody", "instNotOurs", "instBadHash",
    "instNotSigned", "instNoApp", "instCannotReplace", "instNotOwnFolder", "instWrongVersion",
]

SITE_MARKER = "{site}"
PLACEHOLDER = re.compile(r"%(@|d|\.1f|\.0f|%)")
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class Fault(Exception):
    pass


def unescape(raw, where):
    out = []
    i = 0
    while i < len(raw):
        c = raw[i]
        if c == "\\":
            if i + 1 >= len(raw):
                raise Fault(f"{where}: a lone backslash ends the text (write \\\\)")
            n = raw[i + 1]
            if n == "n":
                out.append("\n")
            elif n == "t":
                out.append("\t")
            elif n == "\\":
                out.append("\\")
            else:
                raise Fault(f"{where}: unknown escape \\{n} (only \\n, \\t and \\\\)")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def placeholders(text, where):
    """The placeholder sequence of a text ("%%" excluded); a stray "%" is a fault."""
    seq = []
    i = 0
    while True:
        j = text.find("%", i)
        if j < 0:
            return seq
        m = PLACEHOLDER.match(text, j)
        if not m:
            raise Fault(f"{where}: \"%\" that starts no placeholder at column {j + 1} "
                        f"(placeholders are %@ %d %.1f %.0f; write %% for a percent sign)")
        if m.group(1) != "%":
            seq.append("%" + m.group(1))
        i = m.end()


def read_table(path):
    """Rows of one language file: list of (key, text, line number)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Fault(f"{path}: cannot read: {e}")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    try:
        content = data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise Fault(f"{path}: not UTF-8 ({e})")
    rows = []
    for number, line in enumerate(content.split("\n"), 1):
        line = line.rstrip("\r")
        if not line.strip() or line.startswith("#"):
            continue
        where = f"{path}:{number}"
        if line.count("\t") != 1:
            raise Fault(f"{where}: expected exactly one tab between key and text")
        key, raw = line.split("\t")
        if not IDENT.match(key):
            raise Fault(f"{where}: \"{key}\" is not a key name")
        text = unescape(raw, where)
        if text != text.strip():
            raise Fault(f"{where}: {key}: text begins or ends with white space")
        rows.append((key, text, number))
    return rows


def check_english(path):
    rows = read_table(path)
    seen = {}
    for key, text, number in rows:
        where = f"{path}:{number}"
        if key in seen:
            raise Fault(f"{where}: {key} given twice (first at line {seen[key]})")
        seen[key] = number
        placeholders(text, f"{where}: {key}")
    if not rows:
        raise Fault(f"{path}: no keys")
    for key in FIXED_ENGLISH:
        if key not in seen:
            raise Fault(f"{path}: fixed-English key {key} is missing")
    return [(k, t) for k, t, _ in rows]


def check_language(path, english):
    en = dict(english)
    rows = read_table(path)
    texts = {}
    lines = {}
    for key, text, number in rows:
        where = f"{path}:{number}: {key}"
        if key not in en:
            raise Fault(f"{where}: unknown key (not in en.tsv)")
        if key in texts:
            raise Fault(f"{where}: given twice (first at line {lines[key]})")
        texts[key] = text
        lines[key] = number
        want = placeholders(en[key], f"en.tsv: {key}")
        have = placeholders(text, where)
        if have != want:
            raise Fault(f"{where}: placeholders {' '.join(have) or '(none)'} differ from "
                        f"English {' '.join(want) or '(none)'}")
        if text.count(SITE_MARKER) != en[key].count(SITE_MARKER):
            raise Fault(f"{where}: {SITE_MARKER} appears {text.count(SITE_MARKER)} time(s), "
                        f"English has it {en[key].count(SITE_MARKER)} time(s)")
        if (text == "") != (en[key] == ""):
            raise Fault(f"{where}: empty where English is not, or the reverse")
        if key in FIXED_ENGLISH and text != en[key]:
            raise Fault(f"{where}: this key stays English in every language; "
                        f"its text must be exactly \"{en[key]}\"")
    missing = [k for k, _ in english if k not in texts]
    if missing:
        shown = ", ".join(missing[:12]) + (" …" if len(missing) > 12 else "")
        raise Fault(f"{path}: {len(missing)} key(s) missing: {shown}")
    return [texts[k] for k, _ in english]


def read_pending(path):
    if not os.path.exists(path):
        return []
    codes = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if line:
                codes.append((line, number))
    return codes


def c_string(text):
    out = ['"']
    for ch in text:
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\t":
            out.append("\\t")
        elif ord(ch) < 0x20:
            out.append('\\%03o' % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_if_changed(path, content):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == content:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(content)
    os.replace(tmp, path)


def generate(source, header_path, data_path):
    codes = [c for c, _ in LANGUAGES]
    english = check_english(os.path.join(source, "en.tsv"))

    for name in sorted(os.listdir(source)):
        if name.endswith(".tsv") and name[:-4] not in codes:
            raise Fault(f"{os.path.join(source, name)}: \"{name[:-4]}\" is not one of the "
                        f"interface languages ({' '.join(codes)})")

    pending_path = os.path.join(source, "PENDING")
    pending = read_pending(pending_path)
    pending_codes = set()
    for code, number in pending:
        where = f"{pending_path}:{number}"
        if code not in codes or code == "en":
            raise Fault(f"{where}: \"{code}\" cannot be pending")
        if os.path.exists(os.path.join(source, code + ".tsv")):
            raise Fault(f"{where}: {code}.tsv exists now; take {code} off this list")
        pending_codes.add(code)

    tables = [("en", [t for _, t in english])]
    for code in codes[1:]:
        path = os.path.join(source, code + ".tsv")
        if code in pending_codes:
            continue
        if not os.path.exists(path):
            raise Fault(f"{path}: missing (every language needs its file; a language still "
                        f"being written is listed in {pending_path})")
        tables.append((code, check_language(path, english)))

    keys = [k for k, _ in english]
    h = ["// Generated by scripts/gen_l10n.py from resources/l10n/en.tsv. Do not edit.",
         "#pragma once", "", "namespace L10n {", "",
         "enum class Key : int {"]
    for i, k in enumerate(keys):
        h.append(f"    {k} = {i},")
    h += ["};", "", f"inline constexpr int keyCount = {len(keys)};", "",
          "} // namespace L10n", ""]

    d = ["// Generated by scripts/gen_l10n.py from resources/l10n/*.tsv. Do not edit.",
         '#include "platform/L10nData.h"', "", "namespace L10n::Data {", "",
         "const char* const keyNames[] = {"]
    d += [f"    {c_string(k)}," for k in keys]
    d += ["};", "", "const LanguageRow languageRows[] = {"]
    d += [f"    {{{c_string(c)}, {c_string(n)}}}," for c, n in LANGUAGES]
    d += ["};", f"const int languageCount = {len(LANGUAGES)};", ""]
    for code, texts in tables:
        d.append(f"static const char* const texts_{code}[] = {{")
        d += [f"    {c_string(t)}," for t in texts]
        d += ["};", ""]
    d.append("const TableRow tables[] = {")
    d += [f"    {{{c_string(c)}, texts_{c}}}," for c, _ in tables]
    d += ["};", f"const int tableCount = {len(tables)};", ""]
    d.append(f"const int keyCountInData = {len(keys)};")
    d += ["", "} // namespace L10n::Data", ""]

    write_if_changed(header_path, "\n".join(h))
    write_if_changed(data_path, "\n".join(d))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--header", required=True)
    ap.add_argument("--data", required=True)
    a = ap.parse_args()
    try:
        generate(a.source, a.header, a.data)
    except Fault as e:
        print(f"gen_l10n: error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
