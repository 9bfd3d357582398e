#!/usr/bin/python3
"""Tree benchmark: whole directory trees, dorv against lftp's mirror -R.

    bench/run --tree [--runs 5] [--no-default] [--csv PATH] [--dorv PATH]

Four cases, each in a private network and mount namespace of its own run:

  vsftpd-1000   1000 files of 1 KiB in 30 directories, to vsftpd on
                loopback (chrooted users, root in a tmpfs).
  pyftpdlib-21  21 small files in three directories, to pyftpdlib behind a
                link with a 50 ms round trip (delayproxy.py, 25 ms each way).
  pyftpdlib-rerun-100
                an unchanged re-run: 100 files of 100-2000 bytes in five
                directories, already on the server with the local files'
                sizes and times, over the same slow link; "dorv -s -N"
                against lftp's mirror -R --only-newer. A run in which any
                server file was written again counts as failed.
  vsftpd-rerun-100
                the same to vsftpd on 127.0.0.2 behind the same link: a
                server that lists no MLSD, so sizes and times come from
                SIZE and MDTM; nor can it be told a file's time, so the
                one file a session stores to learn the server clock's
                offset (same bytes) is not counted as written again.

  pyftpdlib-wide-5000, pyftpdlib-wide-20000, pyftpdlib-wide-100000
                an unchanged re-run of one directory of that many files,
                to pyftpdlib on loopback (MLSD): "dorv -s -N" and
                "dorv -j 8 -N" against mirror -R --only-newer. Not in the
                default cases (--cases scale, or name them).
  vsftpd-100k   100,000 files of 64-1063 bytes in 1,000 directories, to
                vsftpd on loopback: "dorv -j 8" against mirror -R -P 8.
                Not in the default cases either.

Rows: "dorv -s" (one session for the whole tree), "lftp" (mirror -R) and
"dorv" (the default mode: a login and a 3-second pause per file). The
default mode is run on the 21-file tree; on the 1000-file tree it would take
most of an hour, so it runs on a 10-file sample of that tree and the table
gives 100 x its time as an estimate. Every run gets a fresh server, and
every file that arrived is compared byte for byte with its local copy (same
files at the same paths, nothing more).

It needs root for the same reasons as bench/run and installs lftp, vsftpd
and python3-pyftpdlib when they are missing.
"""

import argparse
import importlib.machinery
import importlib.util
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def load_run_module():
    # The helpers of the single-file benchmark (build, user, namespace,
    # server stop), shared rather than copied.
    path = os.path.join(HERE, "run")
    loader = importlib.machinery.SourceFileLoader("bench_run", path)
    found = importlib.util.spec_from_loader("bench_run", loader)
    mod = importlib.util.module_from_spec(found)
    loader.exec_module(mod)
    return mod


B = load_run_module()
say, die = B.say, B.die
USER, PASSWORD = B.USER, B.PASSWORD
NETNS_MARK = "DORV_BENCH_TREE_INSIDE"
PYTHON = "/usr/bin/python3"  # Debian's, the one that has pyftpdlib
PASV_FIRST, PASV_LAST = 30000, 30019
DELAY_MS = 25  # each way: a 50 ms round trip
SAMPLE_FILES = 10  # of the 1000-file tree, for the default mode's estimate
TOOL_TIMEOUT_S = 1800
ROWS = ["dorv -s", "lftp", "dorv"]
RERUN = "pyftpdlib-rerun-100"
VS_RERUN = "vsftpd-rerun-100"  # the same, to a server without MLSD
RERUNS = (RERUN, VS_RERUN)
RERUN_ROWS = ["dorv -s -N", "lftp"]
CASES = ["vsftpd-1000", "pyftpdlib-21", RERUN, VS_RERUN]
SLOW_LINK = ("pyftpdlib-21", RERUN, VS_RERUN)
# Scale, on loopback: one wide directory re-run unchanged, and a large tree.
WIDE = {"pyftpdlib-wide-5000": 5000, "pyftpdlib-wide-20000": 20000,
        "pyftpdlib-wide-100000": 100000}
WIDE_ROWS = ["dorv -s -N", "dorv -j 8 -N", "lftp"]
BIG_TREE = "vsftpd-100k"
BIG_TREE_ROWS = ["dorv -j 8", "lftp -P 8"]
SCALE_CASES = list(WIDE) + [BIG_TREE]
ALL_CASES = CASES + SCALE_CASES
REFILLED = RERUNS + tuple(WIDE)  # the server holds the tree already


def default_delayproxy():
    for p in [os.path.join(HERE, "delayproxy.py"),
              os.path.join(ROOT, "..", "shared", "tools", "delayproxy.py"),
              "/work/shared/tools/delayproxy.py"]:
        if os.path.exists(p):
            return os.path.abspath(p)
    return None


def parse_args(argv):
    p = argparse.ArgumentParser(prog="bench/run --tree",
                                description="Tree uploads: dorv vs lftp mirror -R.")
    p.add_argument("--tree", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--runs", type=int, default=5, help="runs per row (default 5)")
    p.add_argument("--default-runs", type=int, default=1,
                   help="runs of the default mode (slow: 3 s per file; default 1)")
    p.add_argument("--no-default", action="store_true", help="leave the default mode out")
    p.add_argument("--cases", default=",".join(CASES),
                   help="comma list of cases (default the first four; 'scale' for the large ones)")
    p.add_argument("--smoke", action="store_true",
                   help="one run of each row, no default mode (proves the benchmark works)")
    p.add_argument("--csv", help="summary CSV (default bench/results/tree-<timestamp>.csv)")
    p.add_argument("--dorv", help="dorv binary to measure instead of the build-bench one")
    p.add_argument("--delayproxy", default=default_delayproxy(),
                   help="path of delayproxy.py (default: bench/ or ../shared/tools/)")
    p.add_argument("--no-pin", action="store_true", help="do not pin client and server to CPUs")
    a = p.parse_args(argv)
    if a.smoke:
        a.runs = 1
        a.no_default = True
    if a.runs < 1 or a.default_runs < 1:
        p.error("--runs and --default-runs must be 1 or more")
    a.cases = [c for c in a.cases.split(",") if c]
    a.cases = [x for c in a.cases for x in (SCALE_CASES if c == "scale" else [c])]
    for c in a.cases:
        if c not in ALL_CASES:
            p.error("unknown case " + c)
    if any(c in SLOW_LINK for c in a.cases) and not a.delayproxy:
        p.error("delayproxy.py not found; give --delayproxy PATH or leave out the slow-link cases")
    return a


# --- the trees ----------------------------------------------------------------

def write_tree(root, files):
    """files: list of (relative path, bytes)."""
    for rel, data in files:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o644)
    for d, _, _ in os.walk(root):
        os.chmod(d, 0o755)


def tree_1000():
    # Six top directories of five each (the top one and four below it):
    # 30 directories, 33 or 34 files in each.
    dirs = []
    for t in range(6):
        dirs.append(f"d{t}")
        dirs += [f"d{t}/s{s}" for s in range(4)]
    files = []
    for i in range(1000):
        files.append((f"{dirs[i % len(dirs)]}/f{i:04d}.bin", os.urandom(1024)))
    return files


def tree_21():
    # Three directories of seven files, small and of different sizes.
    files = []
    for i, d in enumerate(["", "docs", "docs/img"]):
        for j in range(7):
            size = 100 + 997 * (i * 7 + j)
            files.append((os.path.join(d, f"file{j}.dat"), os.urandom(size)))
    return files


def tree_100():
    # Five directories of 20 files, 100 to 2000 bytes.
    files = []
    for i, d in enumerate(["", "d1", "d2", "d3", "d3/e"]):
        for j in range(20):
            size = 100 + (i * 20 + j) * 1900 // 99
            files.append((os.path.join(d, f"f{j:02d}.dat"), os.urandom(size)))
    return files


def tree_wide(n):
    # One directory of n files, 100 to 999 bytes.
    return [(f"file{i:06d}.dat", bytes([65 + i % 26]) * (100 + i % 900)) for i in range(n)]


def tree_big():
    # 1,000 directories of 100 files: ten top directories of 100 each.
    files = []
    for d in range(1000):
        for i in range(100):
            files.append((f"t{d // 100}/d{d:03d}/f{i:03d}.bin", os.urandom(64 + (i * 37) % 1000)))
    return files


def server_state(root):
    """Every file below root with what a write would change."""
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            st = os.stat(os.path.join(d, n))
            out[os.path.relpath(os.path.join(d, n), root)] = (st.st_ino, st.st_mtime_ns,
                                                              st.st_ctime_ns)
    return out


def compare_tree(local, remote):
    """None when remote holds exactly local's files, byte for byte."""
    def files_of(root):
        out = {}
        for d, _, names in os.walk(root):
            for n in names:
                p = os.path.join(d, n)
                out[os.path.relpath(p, root)] = p
        return out
    if not os.path.isdir(remote):
        return "nothing arrived"
    want, got = files_of(local), files_of(remote)
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    if missing:
        return f"{len(missing)} file(s) missing, e.g. {missing[0]}"
    if extra:
        return f"{len(extra)} file(s) too many, e.g. {extra[0]}"
    for rel in want:
        with open(want[rel], "rb") as a, open(got[rel], "rb") as b:
            if a.read() != b.read():
                return f"{rel} differs"
    return None


# --- inside the namespace -----------------------------------------------------

def listening_on(addr_hex, port):
    want = f"{addr_hex}:{port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == want and cols[3] == "0A":
                return True
    return False


def wait_for(proc, addr_hex, port, what):
    deadline = time.monotonic() + 15
    while not listening_on(addr_hex, port):
        if proc.poll() is not None:
            die(f"{what} exited at start (status {proc.returncode})")
        if time.monotonic() > deadline:
            die(f"{what} does not listen on port {port}")
        time.sleep(0.005)


LO1, LO2 = "0100007F", "0200007F"  # 127.0.0.1 and 127.0.0.2 as /proc/net/tcp writes them


class TreeBench:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.logs = os.path.join(tmp, "logs")
        self.local = os.path.join(tmp, "local")
        self.ftproot = os.path.join(tmp, "root")
        os.makedirs(self.logs)
        os.makedirs(self.local)
        self.tool = os.path.join(B.BUILD, "benchtool")
        self.dorv = os.path.abspath(args.dorv) if args.dorv else os.path.join(B.BUILD, "dorv")
        self.has_session = self.dorv_knows("-s")
        self.has_newer = self.dorv_knows("-N")
        self.conf = os.path.join(tmp, "vsftpd.conf")
        with open(self.conf, "w") as f:
            # The usual upload set-up: users chrooted into a root they own.
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", "listen_port=21",
                "background=NO", "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
                f"local_root={self.ftproot}", "chroot_local_user=YES",
                "allow_writeable_chroot=YES", "pam_service_name=vsftpd",
                "secure_chroot_dir=/var/run/vsftpd/empty", "seccomp_sandbox=NO",
                "isolate_network=NO", "isolate=NO", "xferlog_enable=NO", ""]))
        # The same behind the slow link: on 127.0.0.2, passive ports the
        # delay proxy relays.
        self.conf_slow = os.path.join(tmp, "vsftpd-slow.conf")
        with open(self.conf) as src, open(self.conf_slow, "w") as f:
            f.write(src.read().replace("listen_address=127.0.0.1", "listen_address=127.0.0.2")
                    + f"pasv_min_port={PASV_FIRST}\npasv_max_port={PASV_LAST}\n")
        os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
        cpus = None if args.no_pin else B.idlest_cpus(3)
        self.pin = {k: (["taskset", "-c", str(cpus[i])] if cpus else [])
                    for i, k in enumerate(["client", "server", "proxy"])}
        self.cpus = cpus
        self.seq = 0

    def dorv_knows(self, option):
        r = subprocess.run([self.dorv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True)
        # "\t-s)" once, "\t-s, --one-session)" since the options have long names too.
        return f"\t{option})" in r.stderr or f"\t{option}, --" in r.stderr

    def fresh_root(self):
        if os.path.exists(self.ftproot):
            shutil.rmtree(self.ftproot)
        os.makedirs(os.path.join(self.ftproot, "bench"))
        shutil.chown(self.ftproot, USER, USER)
        shutil.chown(os.path.join(self.ftproot, "bench"), USER, USER)

    def start_server(self, case, tree):
        self.fresh_root()
        if case in REFILLED:
            # What an earlier run left: the same files with the local
            # sizes and times.
            dest = os.path.join(self.ftproot, "bench", tree)
            shutil.copytree(os.path.join(self.local, tree), dest, copy_function=shutil.copy2)
            for d, _, names in os.walk(dest):
                shutil.chown(d, USER, USER)
                for n in names:
                    shutil.chown(os.path.join(d, n), USER, USER)
        if case in WIDE:
            log = open(os.path.join(self.logs, "pyftpdlib.log"), "a")
            srv = subprocess.Popen(self.pin["server"] + [
                PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "21", "-w", "-d",
                self.ftproot, "-u", USER, "-P", PASSWORD], stdout=log, stderr=log)
            wait_for(srv, LO1, 21, "pyftpdlib")
            return srv, None
        if case in ("vsftpd-1000", BIG_TREE):
            # Eight sessions side by side are eight vsftpd processes: pinned
            # to one CPU they would measure that CPU, not the clients.
            pin = [] if case == BIG_TREE else self.pin["server"]
            srv = subprocess.Popen(pin + ["/usr/sbin/vsftpd", self.conf],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(srv, LO1, 21, "vsftpd")
            return srv, None
        log = open(os.path.join(self.logs, "pyftpdlib.log"), "a")
        if case == VS_RERUN:
            srv = subprocess.Popen(self.pin["server"] + ["/usr/sbin/vsftpd", self.conf_slow],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(srv, LO2, 21, "vsftpd")
        else:
            srv = subprocess.Popen(self.pin["server"] + [
                PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.2", "-p", "21", "-w", "-d",
                self.ftproot, "-u", USER, "-P", PASSWORD, "-r", f"{PASV_FIRST}-{PASV_LAST}"],
                stdout=log, stderr=log)
            wait_for(srv, LO2, 21, "pyftpdlib")
        proxy = subprocess.Popen(self.pin["proxy"] + [
            PYTHON, self.args.delayproxy, str(DELAY_MS), str(PASV_FIRST), str(PASV_LAST)],
            stdout=log, stderr=log)
        wait_for(proxy, LO1, 21, "delayproxy")
        return srv, proxy

    def stop_server(self, case, srv, proxy):
        if proxy is not None:
            proxy.terminate()
            proxy.wait(10)
        # Both servers run until told: each is stopped once its sessions end.
        B.stop_server(srv, True)

    def command(self, row, tree, case):
        if row.startswith("dorv"):
            cmd = [self.dorv, "-u", USER, "-p", PASSWORD, "-h", "127.0.0.1", "-i", tree,
                   "-d", "bench", "-w", "0", "-r", "1"]
            if case == BIG_TREE:
                # A server fault once in 100,000 files (vsftpd answering
                # PASV with "500 OOPS: priv_sock_get_int" was seen) gets
                # another attempt, as it would by default.
                cmd[-1] = "3"
            return cmd + {"dorv -s": ["-s"], "dorv -s -N": ["-s", "-N"], "dorv -j 8": ["-j", "8"],
                          "dorv -j 8 -N": ["-j", "8", "-N"]}.get(row, [])
        # lftp's own defaults otherwise; through the proxy it must dial the
        # control connection's address, not the one PASV names.
        script = ("set ftp:ssl-allow no; set cmd:fail-exit yes; "
                  + ("set ftp:ignore-pasv-address yes; " if case in SLOW_LINK else "")
                  + "mirror -R " + ("--only-newer " if case in REFILLED else "")
                  + ("-P 8 " if row == "lftp -P 8" else "")
                  + f"{tree} bench/{tree}; bye")
        return ["lftp", "-u", f"{USER},{PASSWORD}", "-e", script, "127.0.0.1"]

    def one(self, case, row, tree):
        """One upload of local/tree; its measurement, with "error" when it failed."""
        srv, proxy = self.start_server(case, tree)
        before = server_state(self.ftproot) if case in REFILLED else None
        self.seq += 1
        base = os.path.join(self.logs, f"{self.seq:04d}")
        try:
            subprocess.check_call(
                ([] if case == BIG_TREE else self.pin["client"])
                + [self.tool, "run", base + ".rusage", base + ".out", base + ".err",
                   str(TOOL_TIMEOUT_S), "-"]
                + self.command(row, tree, case), cwd=self.local)
        finally:
            self.stop_server(case, srv, proxy)
        with open(base + ".rusage") as f:
            wall, user, sys_, rss, code, _ = f.read().split()
        m = {"wall": float(wall), "cpu": float(user) + float(sys_), "rss": int(rss),
             "status": int(code), "log": base}
        err = None
        if m["status"] != 0:
            err = f"exit status {m['status']}"
        else:
            err = compare_tree(os.path.join(self.local, tree),
                               os.path.join(self.ftproot, "bench", tree))
            if err is None and before is not None:
                after = server_state(self.ftproot)
                written = sorted(k for k in after if before.get(k) != after[k])
                # A server that cannot be told a file's time (no MFMT) shows
                # its clock's offset only on a file just stored: each session
                # stores its first copy whose time cannot decide, unchanged
                # bytes (compared above), to learn it.
                if case == VS_RERUN and len(written) <= (8 if "-j 8" in row else 1):
                    written = []
                if written:
                    err = f"{len(written)} file(s) written again, e.g. {written[0]}"
        if err:
            m["error"] = err
            with open(base + ".err", errors="replace") as f:
                tail = f.read()[-400:]
            say(f"bench: {case} {row}: {err}; stderr: {tail.strip()}")
        return m


def inside(args):
    B.bring_lo_up()
    B.become_subreaper()
    tmp = os.environ["DORV_BENCH_TMP"]
    # A small file takes a page of tmpfs, here and in the server's copy.
    scale_files = sum(WIDE.get(c, 100000 if c == BIG_TREE else 0) for c in set(args.cases))
    B.mount_tmpfs(tmp, (256 << 20) + scale_files * 2 * 8192)
    b = TreeBench(args, tmp)
    for case in args.cases:
        if case in WIDE:
            write_tree(os.path.join(b.local, f"wide{WIDE[case]}"), tree_wide(WIDE[case]))
        elif case == BIG_TREE:
            write_tree(os.path.join(b.local, "tree100k"), tree_big())
    write_tree(os.path.join(b.local, "tree"), tree_1000())
    write_tree(os.path.join(b.local, "sample"), tree_1000()[:SAMPLE_FILES])
    write_tree(os.path.join(b.local, "tree21"), tree_21())
    write_tree(os.path.join(b.local, "tree100"), tree_100())
    say(f"bench: trees in tmpfs, {args.runs} run(s) per row"
        + (f"; client on CPU {b.cpus[0]}, server on CPU {b.cpus[1]}" if b.cpus else ""))
    rows = list(ROWS)
    if not b.has_session:
        say("bench: this dorv has no -s; its row is left out")
        rows = [r for r in rows if r != "dorv -s"]
    table, per_run, failures = [], [], 0
    for case in args.cases:
        tree = {"vsftpd-1000": "tree", "pyftpdlib-21": "tree21", BIG_TREE: "tree100k",
                **{c: f"wide{n}" for c, n in WIDE.items()}}.get(case, "tree100")
        files = {"vsftpd-1000": 1000, "pyftpdlib-21": 21, BIG_TREE: 100000, **WIDE}.get(case, 100)
        case_rows = rows
        if case in WIDE:
            case_rows = WIDE_ROWS
        elif case == BIG_TREE:
            case_rows = BIG_TREE_ROWS
        elif case in RERUNS:
            case_rows = RERUN_ROWS if b.has_newer else ["lftp"]
            if not b.has_newer:
                say("bench: this dorv has no -N; its re-run row is left out")
        fast = [r for r in case_rows if r != "dorv"]
        got = {r: [] for r in case_rows}
        for n in range(args.runs):
            order = fast[n % len(fast):] + fast[:n % len(fast)]
            for row in order:
                m = b.one(case, row, tree)
                per_run.append((case, row, n, m))
                if "error" in m:
                    failures += 1
                    continue
                got[row].append(m)
                say(f"  {case} run {n + 1} {row:10s} {m['wall']:8.3f} s  cpu {m['cpu']:.3f} s"
                    f"  rss {m['rss']} KiB")
        estimate = False
        if "dorv" in case_rows and not args.no_default:
            src = tree if case == "pyftpdlib-21" else "sample"
            estimate = case == "vsftpd-1000"
            for n in range(args.default_runs):
                m = b.one(case, "dorv", src)
                per_run.append((case, "dorv" + (" sample" if estimate else ""), n, m))
                if "error" in m:
                    failures += 1
                    continue
                if estimate:
                    m = dict(m, wall=m["wall"] * files / SAMPLE_FILES,
                             cpu=m["cpu"] * files / SAMPLE_FILES)
                got["dorv"].append(m)
                say(f"  {case} default mode {'sample ' if estimate else ''}run {n + 1}"
                    f" {m['wall']:8.3f} s" + (" (x100, estimate)" if estimate else ""))
        for row in case_rows:
            ms = got[row]
            if not ms:
                continue
            table.append({"case": case, "files": files, "row": row, "runs": len(ms),
                          "wall_s": statistics.median([m["wall"] for m in ms]),
                          "min_s": min(m["wall"] for m in ms),
                          "max_s": max(m["wall"] for m in ms),
                          "cpu_s": statistics.median([m["cpu"] for m in ms]),
                          "rss_kib": max(m["rss"] for m in ms),
                          "estimate": estimate and row == "dorv"})
    print_table(table)
    write_csv(args, table, per_run)
    if failures:
        die(f"{failures} tree upload(s) failed")


def print_table(table):
    # Each case against its first lftp row: mirror -R, or -P 8 where that is all.
    lftp = {}
    for t in table:
        if t["row"].startswith("lftp"):
            lftp.setdefault(t["case"], t["wall_s"])
    head = ["case", "row", "runs", "wall s", "min s", "max s", "cpu s", "rss KiB", "x lftp"]
    cells = [head]
    for t in table:
        ratio = t["wall_s"] / lftp[t["case"]] if t["case"] in lftp else float("nan")
        cells.append([t["case"], t["row"] + (" (est.)" if t["estimate"] else ""), str(t["runs"]),
                      f"{t['wall_s']:.3f}", f"{t['min_s']:.3f}", f"{t['max_s']:.3f}",
                      f"{t['cpu_s']:.3f}", str(t["rss_kib"]), f"{ratio:.2f}"])
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    say("")
    say("Tree uploads, median wall time; x lftp: wall time over lftp mirror -R's in the same run"
        " (-P 8's where it is the only lftp row)")
    for i, c in enumerate(cells):
        say("  ".join(v.ljust(w) if j < 2 else v.rjust(w)
                      for j, (v, w) in enumerate(zip(c, widths))))
        if i == 0:
            say("  ".join("-" * w for w in widths))


def write_csv(args, table, per_run):
    stamp = time.strftime("%Y%m%d-%H%M%S")
    path = args.csv or os.path.join(HERE, "results", f"tree-{stamp}.csv")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    keys = ["case", "files", "row", "runs", "wall_s", "min_s", "max_s", "cpu_s", "rss_kib",
            "estimate"]
    with open(path, "w") as f:
        f.write("timestamp," + ",".join(keys) + "\n")
        for t in table:
            f.write(stamp + "," + ",".join(
                f"{t[k]:.6g}" if isinstance(t[k], float) else str(t[k]) for k in keys) + "\n")
    runs_path = path[:-4] + "-runs.csv" if path.endswith(".csv") else path + "-runs.csv"
    with open(runs_path, "w") as f:
        f.write("timestamp,case,row,run,wall_s,cpu_s,peak_rss_kib,error\n")
        for case, row, n, m in per_run:
            f.write(f"{stamp},{case},{row},{n + 1},{m['wall']:.6f},{m['cpu']:.6f},{m['rss']},"
                    f"{m.get('error', '')}\n")
    say(f"bench: wrote {path} and {runs_path}")


def main(argv):
    args = parse_args(argv)
    if os.environ.get(NETNS_MARK) == "1":
        inside(args)
        return
    if os.geteuid() != 0:
        die("run me as root: I install packages, add the FTP user " + USER + " and run servers")
    B.ensure_packages(False)
    try:
        import pyftpdlib  # noqa: F401  (only to know whether it is there)
    except ImportError:
        if subprocess.call(["apt-get", "install", "-y", "-q", "python3-pyftpdlib"],
                           env=dict(os.environ, DEBIAN_FRONTEND="noninteractive")) != 0:
            die("cannot install python3-pyftpdlib")
    if not args.dorv:
        B.build()
    elif not os.path.exists(os.path.join(B.BUILD, "benchtool")):
        B.build()
    B.ensure_user()
    tmp = tempfile.mkdtemp(prefix="dorv-tree-bench-")
    os.chmod(tmp, 0o755)
    env = dict(os.environ, **{NETNS_MARK: "1", "DORV_BENCH_TMP": tmp})
    cmd = ["unshare", "--net", "--mount", "--propagation", "private", PYTHON,
           os.path.abspath(__file__)] + argv
    try:
        rc = subprocess.call(cmd, env=env)
    finally:
        os.rmdir(tmp)
    sys.exit(rc)


if __name__ == "__main__":
    main(sys.argv[1:])
