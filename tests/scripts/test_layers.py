"""scripts/layers.py on a copy of the source tree with one fault planted at a
time: includes in either form that run up a layer or against the order of
updater/README.md, a definition that makes lower folders link up, and "May
call" statements that leave out what a folder includes or calls."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "layers.py"


def check(root):
    r = subprocess.run([sys.executable, str(SCRIPT), str(root)],
                       capture_output=True, text=True, timeout=300)
    return r.returncode, r.stderr


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("pristine")
    for part in ("lib", "updater"):
        shutil.copytree(ROOT / part, root / part)
    (root / "docs").mkdir()
    shutil.copy(ROOT / "docs" / "architecture.md", root / "docs")
    return root


@pytest.fixture
def tree(pristine, tmp_path):
    root = tmp_path / "tree"
    shutil.copytree(pristine, root)
    return root


def edit(root, path, old, new):
    f = root / path
    text = f.read_text()
    assert old in text, f"{path} no longer holds {old!r}: update the plant"
    f.write_text(text.replace(old, new, 1))


def add_include(line, path):
    def plant(root):
        f = root / path
        text = f.read_text()
        # After the file's first include, where includes stand.
        at = text.index("#include")
        at = text.index("\n", at) + 1
        f.write_text(text[:at] + line + "\n" + text[at:])
    return plant


def move_definition(root):
    # The run state as it was defined before: in run/, above the folders
    # that read it.
    edit(root, "updater/common/run_state.cpp", "int gblNetInstall;\n", "")
    edit(root, "updater/run/updater_main.cpp", "\nnamespace {\n",
         "\nint gblNetInstall;\n\nnamespace {\n")


def swap_order(root):
    edit(root, "updater/README.md", "`shell/`", "`SHELL/`")
    edit(root, "updater/README.md", "`flash/`", "`shell/`")
    edit(root, "updater/README.md", "`SHELL/`", "`flash/`")


def new_folder(root):
    (root / "updater" / "extra").mkdir()
    (root / "updater" / "extra" / "extra.cpp").write_text(
        '#include "common/updater.h"\n')


def unlisted(path, old, new=""):
    return lambda root: edit(root, path, old, new)


PLANTS = {
    "angle include against the order":
        (add_include("#include <flash/flash.h>", "updater/common/crc32.cpp"),
         ["updater/common/crc32.cpp:", "updater/flash/flash.h: updater/common "
          "includes updater/flash, which updater/README.md lists after it"]),
    "quoted include against the order":
        (add_include('#include "analysis/analyze.h"',
                     "updater/post/post_action.cpp"),
         ["updater/post includes updater/analysis, which updater/README.md "
          "lists after it"]),
    "angle include of the updater in a library":
        (add_include("#include <common/updater.h>",
                     "lib/system/volume/fs_info_get.cpp"),
         ["updater/common/updater.h: includes updater/common, a layer above "
          "lib/system/volume"]),
    "angle include of a stand-in header in the updater":
        (add_include("#include <platform/mtd_sim.h>",
                     "updater/flash/flash_do_patch.cpp"),
         ["flash_do_patch.cpp:", "a stand-in header in the updater"]),
    "run state defined in run/":
        (move_definition,
         ["updater/shell/umount.cpp: gblNetInstall: updater/shell calls "
          "updater/run, which updater/README.md lists after it",
          '"May call" leaves out updater/run, which updater/shell calls']),
    "order read from updater/README.md":
        (swap_order,
         ["updater/flash includes updater/shell, which updater/README.md "
          "lists after it"]),
    "folder missing from the order":
        (new_folder, ["updater/extra: not in the order of folders"]),
    "updater folder left out of a README":
        (unlisted("updater/boot/README.md",
                  "`uboot` (the boot-loader step), "),
         ['updater/boot/README.md: "May call" leaves out updater/uboot, which '
          "updater/boot calls (updater/boot/"]),
    "library topic reached through quor.h left out":
        (unlisted("updater/modes/README.md", "`ha`, "),
         ['updater/modes/README.md: "May call" leaves out lib/system/ha, which '
          "updater/modes calls (updater/modes/pre_update_check.cpp: "
          "QUORHAIsActiveRole)"]),
    "topic of the same library left out":
        (unlisted("lib/system/services/README.md", ",\n`lists`", "\n"),
         ['"May call" leaves out lib/core/lists, which lib/system/services '
          "calls"]),
    "small folder's row leaves out a folder":
        (unlisted("docs/architecture.md", "| `common`, `shell`, quor, qlibc |",
                  "| `common`, quor, qlibc |"),
         ['docs/architecture.md:', '"May call" leaves out updater/shell, '
          "which updater/analysis calls"]),
    "topic that does not exist":
        (unlisted("updater/shell/README.md", "quor (`volume`)",
                  "quor (`volume`, `flash`)"),
         ["names `flash` of quor, which has no such folder"]),
    "README without a May call line":
        (unlisted("updater/msys/README.md", "May call: `flash`",
                  "It uses `flash`"),
         ["updater/msys/README.md: says nothing of what the folder may call"]),
}


def test_the_source_tree_passes():
    assert check(ROOT) == (0, "")


def test_the_copy_passes(pristine):
    # The plants below start from this copy.
    assert check(pristine) == (0, "")


@pytest.mark.parametrize("name", PLANTS)
def test_a_planted_fault_fails(tree, name):
    plant, expected = PLANTS[name]
    plant(tree)
    status, out = check(tree)
    assert status == 1, out
    for text in expected:
        assert text in out, out


@pytest.mark.parametrize("path,line", [
    # A name of a higher folder in a comment or a string is no call.
    ("updater/common/crc32.cpp", "// UPDTUpdateRun (run/) sums nothing here"),
    ("updater/shell/execute.cpp", 'static const char *kName = "UPDTMain";'),
    # System headers in either form, one named like a folder of lib/core.
    ("updater/common/crc32.cpp", "#include <unicode/utypes.h>"),
    ("updater/common/crc32.cpp", '#include "sys/stat.h"'),
])
def test_what_is_no_fault_passes(tree, path, line):
    add_include(line, path)(tree)
    assert check(tree) == (0, "")
