"""The lists of the docs that drift from the code: the file kit of
docs/architecture.md against qlibc/file_io.hpp, its run-state table against
the updater's globals, the README's table of failed runs against the result
codes, and the sources and calls that docs/recovery.md and
docs/architecture.md name."""

import re
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
ARCHITECTURE = SOURCE / "docs/architecture.md"
RECOVERY = SOURCE / "docs/recovery.md"


def _without_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def _section(text, start, end_pattern=r"\n## "):
    """From the heading `start` to the next heading of end_pattern."""
    assert start in text, start
    rest = text.split(start, 1)[1]
    return re.split(end_pattern, rest, maxsplit=1)[0]


def _table_after(text, header):
    """The first cells of the rows of the table whose header line begins
    with `header`: the names in backquotes of each, in order."""
    assert header in text, header
    lines = text.split(header, 1)[1].splitlines()[2:]  # past the header and |---|
    rows = []
    for line in lines:
        if not line.startswith("|"):
            break
        first = line.split("|")[1]
        rows.append(re.findall(r"`([^`]+)`", first))
    return rows


def _file_io_entries():
    """The functions that lib/core/include/qlibc/file_io.hpp declares."""
    header = _without_comments((SOURCE / "lib/core/include/qlibc/file_io.hpp").read_text())
    names = set()
    for m in re.finditer(r"^([A-Za-z_][\w:<>]*(?:[ \t]+[\w:<>*&]+)*)[ \t*&]+(\w+)\(", header, re.M):
        words = m.group(1).split()
        if words[0] in ("return", "struct", "enum", "using", "namespace", "explicit"):
            continue
        names.add(m.group(2))
    return names


def test_kit_table_names_every_file_io_entry():
    declared = _file_io_entries()
    # The parse found the entries (a header read wrongly finds none).
    assert {"replace_file", "open_own_dir", "same_contents"} <= declared, declared
    rows = _table_after(ARCHITECTURE.read_text(), "| `file_io.hpp` entry |")
    listed = [names[0] for names in rows if names]
    assert len(listed) == len(set(listed)), listed
    assert set(listed) == declared, (
        f"declared, not in the table: {sorted(declared - set(listed))}; "
        f"in the table, not declared: {sorted(set(listed) - declared)}")


def _updater_globals():
    """The updater's process-wide variables: those its headers declare
    extern, and the non-const ones defined at namespace scope of a source
    file under the program's g-prefix (the file-static holds)."""
    names = set()
    for path in (SOURCE / "updater").rglob("*"):
        if path.suffix not in (".h", ".hpp", ".cpp"):
            continue
        text = _without_comments(path.read_text())
        for m in re.finditer(r"^extern\b[^;(){}\n]*?\b(\w+)\s*(?:\[[^]]*\]\s*)*;", text, re.M):
            names.add(m.group(1))
        if path.suffix == ".cpp":
            for m in re.finditer(
                    r"^(?!extern\b|const\b|constexpr\b|static\s+const)"
                    r"[A-Za-z_][\w:<>, ]*[ *&](g(?:sz|bl|ull|[A-Z])\w*)\s*"
                    r"(?:\[[^]]*\]\s*)*(?:=[^;]*|\{[^;]*\})?;",
                    text, re.M):
                names.add(m.group(1))
    return names


def _function_statics():
    """The names of the non-const function-local statics of the updater."""
    names = set()
    for path in (SOURCE / "updater").rglob("*.cpp"):
        text = _without_comments(path.read_text())
        for m in re.finditer(r"^[ \t]+static\s+(?!const\b|constexpr\b)[\w:<>, ]+?[ *&](\w+)\s*"
                             r"(?:=[^;]*|\{[^;]*\})?;", text, re.M):
            names.add(m.group(1))
    return names


def test_run_state_table_names_every_global():
    section = _section(ARCHITECTURE.read_text(), "## Run state")
    rows = _table_after(section, "| name | set by | meaning |")
    listed = [name for names in rows for name in names if re.fullmatch(r"g\w+", name)]
    found = _updater_globals()
    # Both kinds were found: the declared state and a file-static hold.
    assert {"gszVolume", "gPatchInfo", "gblRowTouched", "gHeld"} <= found, found
    assert len(listed) == len(set(listed)), listed
    assert set(listed) == found, (
        f"globals without a row: {sorted(found - set(listed))}; "
        f"rows without a global: {sorted(set(listed) - found)}")
    # The function-local statics are named beneath the table.
    statics = _function_statics()
    assert statics, "no function-local static found"
    beneath = section.split("| name | set by | meaning |", 1)[1]
    missing = sorted(s for s in statics if f"`{s}`" not in beneath)
    assert not missing, f"function-local statics not named: {missing}"


def _result_codes():
    header = (SOURCE / "updater/common/updater.h").read_text()
    body = re.search(r"typedef enum \{(.*?)\} UPDT_RESULT;", header, re.S).group(1)
    return {int(v) for v in re.findall(r"UPDT_\w+ = (-?\d+)", body)}


def test_failed_run_table_names_result_codes():
    readme = (SOURCE / "README.md").read_text()
    section = _section(readme, "### After a power cut", r"\n## ")
    assert "(docs/recovery.md)" in section
    assert "#### If a run fails" in section
    table = section.split("#### If a run fails", 1)[1]
    rows = [line for line in table.splitlines()
            if line.startswith("| ") and not line.startswith("|---")]
    assert len(rows) > 2, rows
    codes = _result_codes()
    named = set()
    for line in rows[1:]:
        first = line.split("|")[1]
        first = re.sub(r"-(\d+)", r"\1", first)  # R:-15: names 15
        named |= {int(n) for n in re.findall(r"(?<![\w-])(\d+)(?!\w)", first)}
    assert 15 in named and 21 in named, named
    assert named <= codes, f"not a result: {sorted(named - codes)}"


# Where a source path that a document names may lie.
_ROOTS = ["", "updater", "lib/core/include", "lib/system/include", "lib/abi/include",
          "lib/platform/include", "lib/system", "lib/core", "lib/platform"]


def _source_files():
    return [p for p in SOURCE.rglob("*") if p.suffix in (".h", ".hpp", ".cpp", ".c")
            and "build" not in p.relative_to(SOURCE).parts]


def test_docs_name_sources_and_calls_that_exist():
    sources = "\n".join(_without_comments(p.read_text(errors="replace")) for p in _source_files())
    identifiers = set(re.findall(r"\b\w+\b", sources))
    for doc in (RECOVERY, ARCHITECTURE):
        text = doc.read_text()
        quoted = re.findall(r"`([^`\s]+)`", text)
        paths = {q for q in quoted
                 if re.fullmatch(r"[\w./-]+/[\w.-]+\.(?:h|hpp|cpp|c|py|sh|md)", q)}
        assert paths, doc
        missing = sorted(p for p in paths
                         if not any((SOURCE / root / p).exists() for root in _ROOTS))
        assert not missing, f"{doc.name} names files that are not there: {missing}"
        calls = {q.split("::")[-1] for q in quoted if re.fullmatch(r"(?:updt|qlibc)::\w+", q)}
        calls |= {q for q in quoted if re.fullmatch(r"(?:UPDT|QUOR)[A-Z][A-Za-z]+", q)}
        assert calls, doc
        unknown = sorted(c for c in calls if c not in identifiers)
        assert not unknown, f"{doc.name} names what the code does not have: {unknown}"
