"""The fake appliance: a root directory that looks like the appliance to the
updater, and a runner that starts the real `updater` inside it.

    app = Appliance.build(Layout(platform={"support_emmc_boot": "yes"},
                                 initrd=False,
                                 package={"VERSION": {...}, "hda1.tgz": b"..."}))
    r = app.run("-v", "/volume2")
    r.status, r.progress, r.message, r.update_log, r.syslog, r.stdout

A `Layout` describes the root declaratively:
  platform   keys of /etc.defaults/quorinfo.conf
  version    keys of the installed /etc.defaults/VERSION (None: no file)
  initrd     whether /initrd exists (False: the run is a network install)
  volumes    mount point -> None (a plain directory) or a size in bytes (a
             tmpfs of exactly that size, so free-space figures are exact)
  package    files of the update directory (name -> bytes, str, or dict for
             a key=value file); the built updater is copied in as "updater"
  update_dir where the package lives (default /volume1/upd@te)
  files      extra files anywhere in the root (path -> bytes/str/dict)
  proc       regular files of the appliance's /proc (path below /proc ->
             content); every other /proc entry links into the real proc
  symlinks   extra symbolic links (path -> target)
  block_devices, partitions
             loop-backed ext2 images as block device nodes, and the
             partition table that a stand-in /sbin/sfdisk prints (see
             appliance_disks.py)
  fifos      paths made FIFOs whose every written byte is recorded in
             RunResult.fifo_writes (path -> bytes, in the order written); for
             instance /proc/sys/kernel/quor_install_flag
  services   service configurations: name -> {"default": ..., "override":
             ..., "runtime": ...}; each layer given is a JSON value (dumped
             as JSON) or a str written as it is (for broken files). Default
             and override files land in the upper layer of the appliance's
             /usr (/usr/quor/etc/quorservice.d, .../quorservice.override),
             runtime files in /run/quorservice/service; read them back with
             Appliance.service_layer()
  cksum_standin
             whether the project's "cksum -o 3" stand-in replaces
             /usr/bin/cksum (the original stays as /usr/bin/cksum.orig and
             answers every other invocation)

With UPDATER_TARGET=ppc the programs are the target build's (build/ppc
unless the variables above name others) and the records of the flash
stand-in are read and written big-endian (BYTE_ORDER).

A mount table of the test's own is a regular file in `proc`:
proc={"mounts": "/dev/md0 /tmpRoot ext2 rw 0 0\n"}; without it /proc/mounts
lists what is really mounted in the appliance (volumes, images).

The run happens in a private mount, IPC and PID namespace (unshare), with /usr of
the host under an overlay (so /usr/quor/... can be written), /bin, /lib,
/lib64 and /sbin as links into it, a real proc mounted at /.hostproc and the
appliance's /proc made of links into it plus the regular files of the layout,
/dev/null, zero, urandom and tty bound from the host, and /dev/log a datagram
socket read by the harness. The updater runs chrooted, with argv[0] set to its
program path, optionally under a seccomp filter that makes system call 405
answer a chosen errno. Nothing outside the root is written.

After a run, `Appliance.image_files(path)` gives the files of a block
device's image (name -> bytes, symbolic links as "->target" texts), and
RunResult.mounts_after the mount table (source, mount point) that the run
left under the root.

Later additions hook in through `Appliance.setup_commands` (shell lines run in
the namespace before the updater starts), `Appliance.teardown_commands` (run
after it, still in the namespace) and `Appliance.cleanups` (Python callables
run when the appliance is destroyed).
"""

from __future__ import annotations

import dataclasses
import fcntl
import json
import os
import re
import shlex
import shutil
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path
from typing import Callable, Optional, Union

from appliance_disks import (Disk, Partition, attach_block_devices,  # noqa: F401
                             install_sfdisk, read_block_file)

FileContent = Union[bytes, str, dict]

DEFAULT_PLATFORM = {
    "unique": "quor_ppc_qs200",
    "os_name": "QOM",
    "supportraid": "no",
}

DEFAULT_VERSION = {
    "majorversion": "6",
    "minorversion": "2",
    "productversion": "6.2",
    "buildphase": "0",
    "buildnumber": "25556",
}

DEFAULT_PACKAGE_VERSION = {
    "unique": "quor_ppc_qs200",
    "majorversion": "6",
    "minorversion": "2",
    "productversion": "6.2",
    "buildphase": "0",
    "buildnumber": "25600",
    "extractsize": "1024",
    "packageextractsize": "512",
    "indexdbextractsize": "128",
    "quorhdpackimgextractsize": "64",
}

PROC_PID_LINKS = 4096

PROGRESS = "/tmp/update.progress"
MESSAGE = "/tmp/update.message"
UPDATE_LOG = "/var/log/quorupdate.log"


def keyvalue_text(values: dict) -> str:
    """A key=value file in the appliance's syntax."""
    return "".join(f'{k}="{v}"\n' for k, v in values.items())


def _content_bytes(content: FileContent) -> bytes:
    if isinstance(content, dict):
        return keyvalue_text(content).encode()
    if isinstance(content, str):
        return content.encode()
    return content


@dataclasses.dataclass
class Layout:
    platform: dict = dataclasses.field(default_factory=lambda: dict(DEFAULT_PLATFORM))
    version: Optional[dict] = dataclasses.field(default_factory=lambda: dict(DEFAULT_VERSION))
    initrd: bool = True
    volumes: dict = dataclasses.field(default_factory=lambda: {"/volume1": None})
    package: dict = dataclasses.field(
        default_factory=lambda: {"VERSION": dict(DEFAULT_PACKAGE_VERSION)})
    update_dir: str = "/volume1/upd@te"
    files: dict = dataclasses.field(default_factory=dict)
    proc: dict = dataclasses.field(
        default_factory=lambda: {"sys/kernel/quor_dyn_module": "0\n"})
    symlinks: dict = dataclasses.field(default_factory=dict)
    block_devices: dict = dataclasses.field(default_factory=dict)  # path -> Disk
    partitions: dict = dataclasses.field(default_factory=dict)  # disk -> [Partition]
    fifos: list = dataclasses.field(default_factory=list)
    cksum_standin: bool = True
    services: dict = dataclasses.field(default_factory=dict)  # name -> {layer: value}


# The update log: a line per event, its date and time in front.
UPDATE_LOG_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\t(.*)$")
UPGRADE_LINE = re.compile(r"\tUpgrade from version (.*)$")
CONGRATS = "Congratulations!! The update has been completed!!"


@dataclasses.dataclass
class SyslogLine:
    priority: int  # 0..7, LOG_ERR is 3
    facility: int  # facility number (LOG_USER is 1, LOG_AUTHPRIV 10)
    text: str


@dataclasses.dataclass
class RunResult:
    status: int
    stdout: str
    stderr: str
    progress: Optional[bytes]
    message: Optional[str]
    update_log: list
    syslog: list
    # Every progress text written, in order, as (stage letter, percentage);
    # only with run(record_progress=True).
    progress_sequence: Optional[list] = None
    fifo_writes: dict = dataclasses.field(default_factory=dict)
    mounts_after: list = dataclasses.field(default_factory=list)

    def log_texts(self, priority: Optional[int] = None) -> list:
        return [ln.text for ln in self.syslog if priority is None or ln.priority == priority]

    def update_log_texts(self) -> list:
        """The texts of the update log's lines; every line must have its date
        and time in front."""
        texts = []
        for line in self.update_log:
            m = UPDATE_LOG_LINE.match(line)
            assert m, f"update log line in the wrong format: {line!r}"
            texts.append(m.group(1))
        return texts

    def congratulated(self) -> bool:
        """Whether the update log has the line of a successful update."""
        return any(ln.endswith("\t" + CONGRATS) for ln in self.update_log)

    def upgrade_lines(self) -> list:
        """The versions of the update log's "Upgrade from version" lines."""
        return [m.group(1) for m in map(UPGRADE_LINE.search, self.update_log) if m]

    def has_log(self, pattern: str) -> bool:
        """Whether a syslog line matches the regular expression."""
        return any(re.search(pattern, ln.text) for ln in self.syslog)


_SYSLOG_RE = re.compile(rb"^<(\d+)>(?:\w{3} [ \d]\d \d\d:\d\d:\d\d )?"
                        rb"([^:\[\s]*)(?:\[\d+\])?: ?(.*)$",
                        re.S)


def _parse_syslog(datagram: bytes) -> SyslogLine:
    m = _SYSLOG_RE.match(datagram)
    if not m:
        return SyslogLine(-1, -1, datagram.decode(errors="replace"))
    pri = int(m.group(1))
    return SyslogLine(pri & 7, pri >> 3, m.group(3).decode(errors="replace").rstrip("\n"))


F_SETPIPE_SZ = 1031
_PROGRESS_TEXT = re.compile(rb"([A-Z]):(-?\d+):      ")


def _drain(fd: int) -> bytes:
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except BlockingIOError:
            return data
        if not chunk:
            return data
        data += chunk


def _parse_progress_stream(data: bytes) -> list:
    out = []
    pos = 0
    while pos < len(data):
        m = _PROGRESS_TEXT.match(data, pos)
        if not m:
            raise AssertionError(f"malformed progress text at {pos}: {data[pos:pos + 20]!r}")
        out.append((m.group(1).decode(), int(m.group(2))))
        pos = m.end()
    return out


# The processor of the programs run in the appliance: "native" (this
# machine's build) or "ppc" (the target build, 32-bit big-endian PowerPC, run
# through the binfmt_misc entry for qemu-ppc of scripts/ppc-binfmt.sh).
TARGET = os.environ.get("UPDATER_TARGET", "native")
if TARGET not in ("native", "ppc"):
    raise RuntimeError(f"UPDATER_TARGET={TARGET!r}: native or ppc")
# struct byte order of the program's own binary records (the flash stand-in's
# directory records, ...).
BYTE_ORDER = ">" if TARGET == "ppc" else "="


def find_binary(env: str, fallback: str) -> str:
    path = os.environ.get(env)
    if path:
        return path
    build = Path(__file__).resolve().parents[2] / "build" / (
        "ppc" if TARGET == "ppc" else "default")
    return str(build / fallback)


def _strace_command(args: list) -> list:
    """strace in front of a command. The trace= and inject= sets of the
    arguments become one trace= set: strace injects only into calls that it
    traces, and an explicit trace= set would otherwise drop the injections
    into the other calls. The calls outside the set are spared their stops
    (--seccomp-bpf) unless an injection sends a signal: strace 6.1 does not
    deliver injected signals under that filter."""
    calls, rest = [], []
    signals = False
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-e" and i + 1 < len(args) and args[i + 1].split("=", 1)[0] in ("trace", "inject"):
            kind, value = args[i + 1].split("=", 1)
            names = value.split(":", 1)[0]
            calls += [n for n in names.split(",") if n not in calls]
            if kind == "inject":
                rest += [a, args[i + 1]]
                signals = signals or ":signal=" in value
            i += 2
            continue
        rest.append(a)
        i += 1
    out = [] if "-o" in rest else ["-o", "/dev/null"]
    traced = (([] if signals else ["--seccomp-bpf"]) + ["-e", "trace=" + ",".join(calls)]
              if calls else [])
    return ["strace", "-f", "-qq"] + traced + out + rest + ["--"]


class Appliance:
    def __init__(self, root: Path, work: Path, layout: Layout):
        self.root = root
        self.work = work
        self.layout = layout
        self.setup_commands: list[str] = []
        self.teardown_commands: list[str] = []
        self.cleanups: list[Callable[[], None]] = []
        self.loops: dict = {}
        self.updater_bin = find_binary("UPDATER_BIN", "updater")
        self.exec_bin = find_binary("APPLIANCE_EXEC", "tools/appliance-exec")
        self.cksum_bin = find_binary("CKSUM_STANDIN", "tools/cksum-o3")

    # ---- building -------------------------------------------------------
    @classmethod
    def build(cls, layout: Optional[Layout] = None) -> "Appliance":
        layout = layout or Layout()
        base = Path(tempfile.mkdtemp(prefix="appl-", dir="/tmp"))
        root = base / "root"
        work = base / "work"
        root.mkdir()
        work.mkdir()
        app = cls(root, work, layout)
        try:
            app._populate()
        except BaseException:
            app.destroy()
            raise
        return app

    def path(self, p: str) -> Path:
        """Host path of an absolute path inside the appliance."""
        return self.root / p.lstrip("/")

    def write(self, p: str, content: FileContent, mode: Optional[int] = None) -> Path:
        dest = self.path(p)
        dest.parent.mkdir(parents=True, exist_ok=True)
        if dest.is_symlink():
            dest.unlink()
        dest.write_bytes(_content_bytes(content))
        if mode is not None:
            os.chmod(dest, mode)
        return dest

    def read(self, p: str) -> Optional[bytes]:
        dest = self.path(p)
        # None also for a directory planted at the name.
        return dest.read_bytes() if dest.is_file() else None

    def dir_files(self, p: str) -> dict:
        """The entries of a directory inside the appliance: name -> bytes of
        a regular file, "->target" for a link, None for anything else; {}
        when there is no directory."""
        d = self.path(p)
        if not d.is_dir() or d.is_symlink():
            return {}
        out = {}
        for e in sorted(d.iterdir()):
            if e.is_symlink():
                out[e.name] = "->" + os.readlink(e)
            else:
                out[e.name] = e.read_bytes() if e.is_file() else None
        return out

    def _populate(self) -> None:
        lay = self.layout
        for d in ("etc.defaults", "etc", "tmp", "var/log", "run", "dev", "proc", "usr",
                  ".hostproc"):
            self.path(d).mkdir(parents=True, exist_ok=True)
        os.chmod(self.path("tmp"), 0o1777)
        for link in ("bin", "lib", "lib64", "sbin"):
            target = os.readlink(f"/{link}") if os.path.islink(f"/{link}") else f"usr/{link}"
            os.symlink(target, self.path(link))
        self.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
        self.write("/etc/group", "root:x:0:\n")
        self.write("/etc.defaults/quorinfo.conf", lay.platform)
        if lay.version is not None:
            self.write("/etc.defaults/VERSION", lay.version)
        if lay.initrd:
            self.path("initrd").mkdir()
        for vol in lay.volumes:
            self.path(vol).mkdir(parents=True, exist_ok=True)
        self.path(lay.update_dir).mkdir(parents=True, exist_ok=True)
        for name, content in lay.package.items():
            self.write(f"{lay.update_dir}/{name}", content)
        shutil.copy2(self.updater_bin, self.path(f"{lay.update_dir}/updater"))
        for p, content in lay.files.items():
            self.write(p, content)
        for p, content in lay.proc.items():
            self.write(f"/proc/{p}", content)
        for p in lay.fifos:
            dest = self.path(p)
            dest.parent.mkdir(parents=True, exist_ok=True)
            if dest.exists() or dest.is_symlink():
                dest.unlink()
            os.mkfifo(dest, 0o666)
        for p, target in lay.symlinks.items():
            dest = self.path(p)
            dest.parent.mkdir(parents=True, exist_ok=True)
            os.symlink(target, dest)
        # The appliance's /proc: links into the real proc, except what the
        # layout gives as regular files.
        # The run has a PID namespace of its own, so process numbers are small:
        # the first ones get links too (the sanitizer's leak checker opens
        # /proc/<pid>/task).
        names = [n for n in os.listdir("/proc") if not n.isdigit()]
        names += [str(pid) for pid in range(1, PROC_PID_LINKS + 1)]
        for name in names:
            if not self.path(f"/proc/{name}").exists():
                os.symlink(f"/.hostproc/{name}", self.path(f"/proc/{name}"))
        self.loops = attach_block_devices(self.root, self.work, lay.block_devices,
                                          self.cleanups)
        if lay.partitions:
            install_sfdisk(self.work / "usr-upper", lay.partitions)
        for name, layers in lay.services.items():
            for layer, value in layers.items():
                dest = self.service_layer_path(layer, name)
                dest.parent.mkdir(parents=True, exist_ok=True)
                dest.write_text(value if isinstance(value, str) else json.dumps(value))

    # ---- service configurations ------------------------------------------
    SERVICE_LAYER_DIRS = {
        "default": "usr/quor/etc/quorservice.d",
        "override": "usr/quor/etc/quorservice.override",
        "runtime": "run/quorservice/service",
        "error": "usr/quor/etc/quorservice.d/error",  # invalid defaults moved aside
    }

    def service_layer_path(self, layer: str, name: str) -> Path:
        """Host path of a service's layer file ("default", "override",
        "runtime", or "error" for a default file moved aside). /usr/... lies
        in the upper layer of the appliance's /usr overlay, so that what the
        run wrote there is seen after it."""
        rel = f"{self.SERVICE_LAYER_DIRS[layer]}/{name}.cfg"
        if rel.startswith("usr/"):
            return self.work / "usr-upper" / rel[len("usr/"):]
        return self.root / rel

    def service_layer(self, layer: str, name: str):
        """A layer file's parsed JSON as the run left it; None when the file
        does not exist."""
        path = self.service_layer_path(layer, name)
        if not path.is_file():
            return None
        return json.loads(path.read_text())

    def read_block_file(self, dev: str, path: str) -> Optional[bytes]:
        """A file on the image behind a block device of the layout, as the
        run left it (None when it does not exist)."""
        return read_block_file(self.loops[dev], path)

    def block_bytes(self, dev: str) -> bytes:
        """The whole image behind a block device of the layout, read through
        its loop device."""
        with open(self.loops[dev], "rb") as f:
            return f.read()

    def write_block_bytes(self, dev: str, data: bytes) -> None:
        """Puts a whole image (from block_bytes) back behind a block device,
        written through the loop device so that no cached block of the old
        contents is read afterwards. Only between runs."""
        with open(self.loops[dev], "r+b") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())

    def image_files(self, dev: str) -> dict:
        """Files of a block device's image as the run left them: name ->
        bytes, symbolic links as b"->target"; lost+found is left out."""
        out = Path(tempfile.mkdtemp(dir=self.work))
        try:
            subprocess.run(["debugfs", "-R", f"rdump / {out}", self.loops[dev]],
                           check=True, capture_output=True)
            files = {}
            for p in sorted(out.rglob("*")):
                rel = str(p.relative_to(out))
                if rel == "lost+found" or rel.startswith("lost+found/"):
                    continue
                if p.is_symlink():
                    files[rel] = b"->" + os.readlink(p).encode()
                elif p.is_file():
                    files[rel] = p.read_bytes()
            return files
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def destroy(self) -> None:
        for fn in reversed(self.cleanups):
            try:
                fn()
            except Exception:  # keep cleaning up
                pass
        shutil.rmtree(self.root.parent, ignore_errors=True)

    # ---- running --------------------------------------------------------
    def _start(self, script: Path, timeout: float,
               on_progress: Optional[Callable[[bytes], None]]) -> subprocess.CompletedProcess:
        # --kill-child: a run killed at its time limit takes the namespace's
        # first process, and so everything in it, down with it (a program
        # blocked for ever would else hold the appliance after the test).
        cmd = ["unshare", "-m", "-i", "-p", "-f", "--kill-child", "--propagation", "private",
               "/bin/sh", str(script)]
        if on_progress is None:
            return subprocess.run(cmd, capture_output=True, timeout=timeout)
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            proc = subprocess.Popen(cmd, stdout=out, stderr=err)
            last = self.read(PROGRESS)
            deadline = time.monotonic() + timeout
            while True:
                done = proc.poll() is not None
                now = self.read(PROGRESS)
                if now is not None and now != last:
                    on_progress(now)
                    last = now
                if done:
                    break
                if time.monotonic() > deadline:
                    proc.kill()
                    proc.wait()
                    raise subprocess.TimeoutExpired(cmd, timeout)
                time.sleep(0.005)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(cmd, proc.returncode, out.read(), err.read())

    def _script(self, argv: list, argv0: str, cwd: str, sc405_reserve: Optional[int],
                sc405_release: Optional[int], program: str,
                strace: Optional[list] = None) -> str:
        r = shlex.quote(str(self.root))
        w = shlex.quote(str(self.work))
        lines = [
            "set -e",
            f"R={r}",
            f"W={w}",
            'mkdir -p "$W/usr-upper" "$W/usr-work"',
            'mount -t overlay overlay'
            ' -o "lowerdir=/usr,upperdir=$W/usr-upper,workdir=$W/usr-work" "$R/usr"',
            'mount -t proc proc "$R/.hostproc"',
        ]
        for dev in ("null", "zero", "urandom", "tty"):
            lines += [f'[ -e "$R/dev/{dev}" ] || touch "$R/dev/{dev}"',
                      f'mount --bind /dev/{dev} "$R/dev/{dev}"']
        for vol, size in self.layout.volumes.items():
            if size is None:
                continue
            v = shlex.quote(vol.lstrip("/"))
            lines += [f'mkdir -p "$W/stage/{v}"',
                      f'cp -a "$R/{v}/." "$W/stage/{v}/"',
                      f'mount -t tmpfs -o size={int(size)} tmpfs "$R/{v}"',
                      f'cp -a "$W/stage/{v}/." "$R/{v}/"']
        if self.layout.cksum_standin:
            lines += ['[ -e "$R/usr/bin/cksum.orig" ]'
                      ' || cp "$R/usr/bin/cksum" "$R/usr/bin/cksum.orig"',
                      f'cp {shlex.quote(self.cksum_bin)} "$R/usr/bin/cksum"']
        lines += self.setup_commands
        cmd = [self.exec_bin, "--root", str(self.root), "--cwd", cwd, "--argv0", argv0]
        if sc405_reserve:
            cmd += ["--sc405-reserve", str(sc405_reserve)]
        if sc405_release:
            cmd += ["--sc405-release", str(sc405_release)]
        cmd += ["--", program] + [str(a) for a in argv]
        if strace is not None:
            # The leak checker cannot work under a tracer and would fail the
            # run at its end.
            lines.append('export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"')
            cmd = _strace_command([str(a) for a in strace]) + cmd
        lines += ["set +e", " ".join(shlex.quote(c) for c in cmd), "rc=$?"]
        lines += self.teardown_commands
        lines += ['awk -v r="$R" \'index($2, r "/") == 1 {print $1, substr($2, length(r) + 1)}\' '
                  '/proc/self/mounts >"$W/mounts.after"']
        # Volumes that were tmpfs mounts are copied back out so that the test
        # can look at what the run left on them.
        for vol, size in self.layout.volumes.items():
            if size is None:
                continue
            v = shlex.quote(vol.lstrip("/"))
            lines += [f'rm -rf "$W/out/{v}"', f'mkdir -p "$W/out/{v}"',
                      f'cp -a "$R/{v}/." "$W/out/{v}/"']
        lines += ["exit $rc"]
        return "\n".join(lines) + "\n"

    def run(self, *argv, argv0: Optional[str] = None, cwd: str = "/",
            sc405_reserve: Optional[int] = None, sc405_release: Optional[int] = None,
            program: Optional[str] = None, timeout: float = 300,
            on_progress: Optional[Callable[[bytes], None]] = None,
            record_progress: bool = False, strace: Optional[list] = None,
            on_syslog: Optional[Callable[["SyslogLine"], None]] = None) -> RunResult:
        """Runs the updater once inside the appliance and returns what it left.
        `on_progress` is called with each new content of the progress file
        seen while the run goes on (polled; a quick change may be missed).
        `record_progress` makes the progress file a FIFO held open by the
        harness, so that every text written is seen in order
        (`RunResult.progress_sequence`; `progress` is then None).
        `strace` runs the program under strace with these arguments (see
        _strace_command; output to /dev/null unless they name one with -o):
        for instance ["-e", "inject=fsync:signal=SIGKILL:when=3"] kills it as
        it enters its third fsync, as a power cut would stop it there.
        `on_syslog` is called with each system-log line as it arrives, while
        the program runs (a scenario that must react to a step of it)."""
        fifo_fd = self._progress_fifo() if record_progress else None
        # The layout's FIFOs, held open by the harness so that no byte is lost
        # between the writers.
        recorders = {}
        for p in self.layout.fifos:
            fd = os.open(self.path(p), os.O_RDWR | os.O_NONBLOCK)
            fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
            recorders[p] = fd
        program = program or f"{self.layout.update_dir}/updater"
        argv0 = argv0 if argv0 is not None else program
        script = self.work / "run.sh"
        script.write_text(self._script(list(argv), argv0, cwd, sc405_reserve, sc405_release,
                                       program, strace))
        sock_path = self.path("/dev/log")
        if sock_path.exists() or sock_path.is_symlink():
            sock_path.unlink()
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            # AF_UNIX paths are short: bind relative to the directory.
            old = os.getcwd()
            os.chdir(sock_path.parent)
            try:
                sock.bind(sock_path.name)
            finally:
                os.chdir(old)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            # The kernel queues only a few datagrams per socket: a writer
            # blocks until they are read, so they are read while the run goes.
            lines = []
            stop = threading.Event()

            def reader():
                sock.settimeout(0.05)
                while True:
                    try:
                        line = _parse_syslog(sock.recv(65536))
                        lines.append(line)
                        if on_syslog is not None:
                            on_syslog(line)
                    except socket.timeout:
                        if stop.is_set():
                            return
            thread = threading.Thread(target=reader, daemon=True)
            thread.start()
            try:
                proc = self._start(script, timeout, on_progress)
            finally:
                stop.set()
                thread.join()
        finally:
            sock.close()
            sock_path.unlink(missing_ok=True)
        for vol, size in self.layout.volumes.items():
            out = self.work / "out" / vol.lstrip("/")
            if size is not None and out.exists():
                dest = self.path(vol)
                shutil.rmtree(dest)
                shutil.copytree(out, dest, symlinks=True)
        sequence = None
        if fifo_fd is not None:
            sequence = _parse_progress_stream(_drain(fifo_fd))
            os.close(fifo_fd)
            self.path(PROGRESS).unlink()
        fifo_writes = {}
        for p, fd in recorders.items():
            fifo_writes[p] = _drain(fd)
            os.close(fd)
        mounts_file = self.work / "mounts.after"
        mounts_after = []
        if mounts_file.exists():
            mounts_after = [tuple(ln.split(" ", 1)) for ln in mounts_file.read_text().splitlines()]
        progress = self.read(PROGRESS)
        message = self.read(MESSAGE)
        log = self.read(UPDATE_LOG)
        return RunResult(
            status=proc.returncode,
            stdout=proc.stdout.decode(errors="replace"),
            stderr=proc.stderr.decode(errors="replace"),
            progress=progress,
            message=message.decode(errors="replace") if message is not None else None,
            update_log=log.decode(errors="replace").splitlines() if log is not None else [],
            syslog=lines,
            progress_sequence=sequence,
            fifo_writes=fifo_writes,
            mounts_after=mounts_after,
        )

    def _progress_fifo(self) -> int:
        path = self.path(PROGRESS)
        if path.exists() or path.is_symlink():
            path.unlink()
        os.mkfifo(path, 0o666)
        fd = os.open(path, os.O_RDWR | os.O_NONBLOCK)
        # Room for every text of a long run without a reader.
        fcntl.fcntl(fd, F_SETPIPE_SZ, 1 << 20)
        return fd
