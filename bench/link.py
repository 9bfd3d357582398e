#!/usr/bin/python3
"""Link benchmark: uploads over a slow line, where round trips decide.

    bench/run --link [--runs 5] [--cases file-1k,file-1k-tls,tree-100]
                     [--delay-ms 25] [--rate BYTES_PER_S] [--variant NAME=PATH]
                     [--default-runs 1] [--no-default] [--csv PATH]

Every server sits behind bench/delayproxy.py (DELAY_MS each way: 25 ms, a
50 ms round trip by default), each run in a private network and mount
namespace of its own with a fresh server:

  file-1k      one 1 KiB file to pyftpdlib
  file-1k-tls  the same file over explicit FTPS to a vsftpd that requires
               TLS on logins and data (session reuse required, its default)
  tree-100     100 files of 100-2000 bytes in 5 directories to pyftpdlib

Rows: for the one file dorv (its default mode), curl and lftp (put); for
the tree dorv -s, dorv -j 8 (when the binary knows -j), lftp mirror -R,
mirror -R -P 4 and -P 8, and dorv's default mode (a login and a 3-second
pause per file: --default-runs times, 1 by default, dorv's binary only;
--no-default leaves it out). --variant NAME=PATH adds another dorv binary in each of dorv's rows,
taking turns with the others. Every upload is checked: the server must hold
exactly the local files, byte for byte.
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


def load(name, file):
    loader = importlib.machinery.SourceFileLoader(name, os.path.join(HERE, file))
    found = importlib.util.spec_from_loader(name, loader)
    mod = importlib.util.module_from_spec(found)
    loader.exec_module(mod)
    return mod


T = load("bench_tree", "tree.py")  # the tree helpers, and through it bench/run's
B = T.B
say, die = B.say, B.die
USER, PASSWORD = B.USER, B.PASSWORD
PYTHON = T.PYTHON
NETNS_MARK = "DORV_BENCH_LINK_INSIDE"
PASV_FIRST, PASV_LAST = 30000, 30019
CASES = ["file-1k", "file-1k-tls", "tree-100"]
TOOL_TIMEOUT_S = 1800


def parse_args(argv):
    p = argparse.ArgumentParser(prog="bench/run --link",
                                description="Uploads over a slow link: dorv vs curl and lftp.")
    p.add_argument("--link", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--runs", type=int, default=5, help="runs per row (default 5)")
    p.add_argument("--cases", default=",".join(CASES), help="comma list of cases (default all)")
    p.add_argument("--delay-ms", type=float, default=25, help="delay each way (default 25)")
    p.add_argument("--rate", type=float, default=0, help="bytes per second each way (default: no cap)")
    p.add_argument("--default-runs", type=int, default=1,
                   help="runs of dorv's default mode on the tree (slow: 3 s per file)")
    p.add_argument("--no-default", action="store_true", help="leave the tree's default mode out")
    p.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                   help="another dorv binary, measured in each dorv row as NAME; repeatable")
    p.add_argument("--smoke", action="store_true", help="one run of each row, no default mode")
    p.add_argument("--csv", help="summary CSV (default bench/results/link-<timestamp>.csv)")
    p.add_argument("--dorv", help="dorv binary to measure instead of the build-bench one")
    p.add_argument("--no-pin", action="store_true", help="do not pin client, server and proxy")
    a = p.parse_args(argv)
    if a.smoke:
        a.runs = 1
        a.no_default = True
    if a.runs < 1 or a.default_runs < 1:
        p.error("--runs and --default-runs must be 1 or more")
    a.cases = [c for c in a.cases.split(",") if c]
    for c in a.cases:
        if c not in CASES:
            p.error("unknown case " + c)
    a.variants = {}
    for v in a.variant:
        name, _, path = v.partition("=")
        if not name or not path or name.startswith(("dorv", "curl", "lftp")):
            p.error("--variant NAME=PATH, NAME not beginning with dorv, curl or lftp")
        a.variants[name] = os.path.abspath(path)
    return a


def tree_100():
    # Five directories of twenty files: the top one, two below it and one
    # below each of those.
    dirs = ["", "a", "b", "a/c", "b/d"]
    files = []
    for i in range(100):
        size = 100 + (i * 1901 // 99)  # 100 to 2000 bytes, evenly
        files.append((os.path.join(dirs[i % 5], f"f{i:03d}.dat"), os.urandom(size)))
    return files


class LinkBench:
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
        self.binaries = dict({"dorv": self.dorv}, **args.variants)
        self.has_j = self.knows(self.dorv, "\t-j")
        self.cert, self.key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", self.key, "-out", self.cert, "-days", "2",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            sys.stdout.write(r.stdout)
            die("cannot make the TLS certificate")
        self.tls_conf = os.path.join(tmp, "vsftpd-tls.conf")
        with open(self.tls_conf, "w") as f:
            # FTPS as its users set it up: TLS forced on logins and data.
            f.write("\n".join([
                "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.2", "listen_port=21",
                "background=NO", "anonymous_enable=NO", "local_enable=YES", "write_enable=YES",
                f"local_root={self.ftproot}", "chroot_local_user=YES",
                "allow_writeable_chroot=YES", "pam_service_name=vsftpd",
                "secure_chroot_dir=/var/run/vsftpd/empty", "seccomp_sandbox=NO",
                "isolate_network=NO", "isolate=NO", "xferlog_enable=NO",
                f"pasv_min_port={PASV_FIRST}", f"pasv_max_port={PASV_LAST}",
                "ssl_enable=YES", f"rsa_cert_file={self.cert}", f"rsa_private_key_file={self.key}",
                "force_local_logins_ssl=YES", "force_local_data_ssl=YES", ""]))
        os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
        cpus = None if args.no_pin else B.idlest_cpus(3)
        self.pin = {k: (["taskset", "-c", str(cpus[i])] if cpus else [])
                    for i, k in enumerate(["client", "server", "proxy"])}
        self.cpus = cpus
        self.seq = 0

    def knows(self, exe, usage_text):
        r = subprocess.run([exe], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return usage_text in r.stderr

    def fresh_root(self):
        if os.path.exists(self.ftproot):
            shutil.rmtree(self.ftproot)
        os.makedirs(os.path.join(self.ftproot, "bench"))
        shutil.chown(self.ftproot, USER, USER)
        shutil.chown(os.path.join(self.ftproot, "bench"), USER, USER)

    def start(self, case):
        self.fresh_root()
        log = open(os.path.join(self.logs, "servers.log"), "a")
        if case == "file-1k-tls":
            srv = subprocess.Popen(self.pin["server"] + ["/usr/sbin/vsftpd", self.tls_conf],
                                   stdout=log, stderr=log)
            T.wait_for(srv, T.LO2, 21, "vsftpd")
        else:
            srv = subprocess.Popen(self.pin["server"] + [
                PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.2", "-p", "21", "-w",
                "-d", self.ftproot, "-u", USER, "-P", PASSWORD,
                "-r", f"{PASV_FIRST}-{PASV_LAST}"], stdout=log, stderr=log)
            T.wait_for(srv, T.LO2, 21, "pyftpdlib")
        proxy_cmd = [PYTHON, os.path.join(HERE, "delayproxy.py"), str(self.args.delay_ms),
                     str(PASV_FIRST), str(PASV_LAST)]
        if self.args.rate:
            proxy_cmd += ["--rate", str(self.args.rate)]
        proxy = subprocess.Popen(self.pin["proxy"] + proxy_cmd, stdout=log, stderr=log)
        T.wait_for(proxy, T.LO1, 21, "delayproxy")
        return srv, proxy

    def stop(self, srv, proxy):
        proxy.terminate()
        proxy.wait(10)
        B.stop_server(srv, True)

    def rows(self, case):
        dorvs = list(self.binaries)
        if case.startswith("file"):
            return dorvs + ["curl", "lftp"]
        out = []
        for d in dorvs:
            out.append(d + " -s")
            if self.knows(self.binaries[d], "\t-j"):
                out.append(d + " -j 8")
        return out + ["lftp mirror -R", "lftp mirror -R -P 4", "lftp mirror -R -P 8"]

    def command(self, case, row, src):
        tls = case == "file-1k-tls"
        name = row.split(" ")[0]
        if name in self.binaries:
            cmd = [self.binaries[name], "-u", USER, "-p", PASSWORD, "-h", "127.0.0.1",
                   "-i", src, "-d", "bench", "-w", "0", "-r", "1"]
            if tls:
                cmd[1:1] = ["-e", "-c", self.cert]
            return cmd + row.split(" ")[1:]
        if name == "curl":
            cmd = ["curl", "-s", "-S", "--ftp-skip-pasv-ip", "-T", src,
                   f"ftp://{USER}:{PASSWORD}@127.0.0.1/bench/"]
            return cmd[:1] + (["--ssl-reqd", "--cacert", self.cert] if tls else []) + cmd[1:]
        # lftp through the proxy must dial the control connection's address,
        # not the one PASV names.
        script = "set cmd:fail-exit yes; set ftp:ignore-pasv-address yes; "
        script += (f"set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
                   f"set ssl:ca-file {self.cert}; " if tls else "set ftp:ssl-allow no; ")
        if row == "lftp":
            script += f"cd bench; put {src}; bye"
        else:
            par = row[len("lftp mirror -R"):].strip()
            script += f"mirror -R {par} {src} bench/{src}; bye"
        return ["lftp", "-u", f"{USER},{PASSWORD}", "-e", script, "127.0.0.1"]

    def one(self, case, row, src):
        srv, proxy = self.start(case)
        self.seq += 1
        base = os.path.join(self.logs, f"{self.seq:04d}")
        try:
            subprocess.check_call(
                self.pin["client"] + [self.tool, "run", base + ".rusage", base + ".out",
                                      base + ".err", str(TOOL_TIMEOUT_S), "-"]
                + self.command(case, row, src), cwd=self.local)
        finally:
            self.stop(srv, proxy)
        with open(base + ".rusage") as f:
            wall, user, sys_, rss, code, _ = f.read().split()
        m = {"wall": float(wall), "cpu": float(user) + float(sys_), "rss": int(rss),
             "status": int(code)}
        if m["status"] != 0:
            err = f"exit status {m['status']}"
        elif case.startswith("file"):
            err = None
            got = os.path.join(self.ftproot, "bench", src)
            with open(os.path.join(self.local, src), "rb") as a:
                want = a.read()
            if not os.path.exists(got):
                err = "nothing arrived"
            else:
                with open(got, "rb") as b:
                    if b.read() != want:
                        err = "the copy differs"
        else:
            err = T.compare_tree(os.path.join(self.local, src),
                                 os.path.join(self.ftproot, "bench", src))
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
    B.mount_tmpfs(tmp, 256 << 20)
    b = LinkBench(args, tmp)
    with open(os.path.join(b.local, "f1k.bin"), "wb") as f:
        f.write(os.urandom(1024))
    os.chmod(os.path.join(b.local, "f1k.bin"), 0o644)
    T.write_tree(os.path.join(b.local, "tree100"), tree_100())
    say(f"bench: link of {2 * args.delay_ms:g} ms round trip"
        + (f", {args.rate:g} B/s each way" if args.rate else "")
        + f", {args.runs} run(s) per row"
        + (f"; client on CPU {b.cpus[0]}, server on {b.cpus[1]}, proxy on {b.cpus[2]}"
           if b.cpus else ""))
    table, per_run, failures = [], [], 0
    for case in args.cases:
        src = "tree100" if case == "tree-100" else "f1k.bin"
        rows = b.rows(case)
        got = {r: [] for r in rows}
        for n in range(args.runs):
            order = rows[n % len(rows):] + rows[:n % len(rows)]
            for row in order:
                m = b.one(case, row, src)
                per_run.append((case, row, n, m))
                if "error" in m:
                    failures += 1
                    continue
                got[row].append(m)
                say(f"  {case} run {n + 1} {row:22s} {m['wall']:8.3f} s  cpu {m['cpu']:.3f} s"
                    f"  rss {m['rss']} KiB")
        if case == "tree-100" and not args.no_default:
            # dorv's own only: 5 minutes a run.
            for d in ["dorv"]:
                row = d + " (default)"
                rows.append(row)
                got[row] = []
                for n in range(args.default_runs):
                    m = b.one(case, d, src)
                    per_run.append((case, row, n, m))
                    if "error" in m:
                        failures += 1
                        continue
                    got[row].append(m)
                    say(f"  {case} run {n + 1} {row:22s} {m['wall']:8.3f} s")
        for row in rows:
            ms = got[row]
            if not ms:
                continue
            table.append({"case": case, "row": row, "runs": len(ms),
                          "wall_s": statistics.median([m["wall"] for m in ms]),
                          "min_s": min(m["wall"] for m in ms),
                          "max_s": max(m["wall"] for m in ms),
                          "cpu_s": statistics.median([m["cpu"] for m in ms]),
                          "rss_kib": max(m["rss"] for m in ms)})
    print_table(table, args)
    write_csv(args, table, per_run)
    if failures:
        die(f"{failures} upload(s) failed")


def reference(table, case):
    """The row each case's rows are compared with: the faster of curl and
    lftp for one file, lftp mirror -R for the tree."""
    walls = {t["row"]: t["wall_s"] for t in table if t["case"] == case}
    if case.startswith("file"):
        peers = [walls[r] for r in ("curl", "lftp") if r in walls]
        return (min(peers), "faster of curl, lftp") if peers else (None, "")
    return walls.get("lftp mirror -R"), "lftp mirror -R"


def print_table(table, args):
    head = ["case", "row", "runs", "wall s", "min s", "max s", "cpu s", "rss KiB", "x ref"]
    cells = [head]
    refs = {}
    for t in table:
        ref, what = reference(table, t["case"])
        refs[t["case"]] = what
        ratio = t["wall_s"] / ref if ref else float("nan")
        cells.append([t["case"], t["row"], str(t["runs"]), f"{t['wall_s']:.3f}",
                      f"{t['min_s']:.3f}", f"{t['max_s']:.3f}", f"{t['cpu_s']:.3f}",
                      str(t["rss_kib"]), f"{ratio:.2f}"])
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    say("")
    say(f"Uploads over a {2 * args.delay_ms:g} ms round trip, median wall time; x ref: over "
        + "; ".join(f"{c}: {w}" for c, w in refs.items()))
    for i, c in enumerate(cells):
        say("  ".join(v.ljust(w) if j < 2 else v.rjust(w)
                      for j, (v, w) in enumerate(zip(c, widths))))
        if i == 0:
            say("  ".join("-" * w for w in widths))


def write_csv(args, table, per_run):
    stamp = time.strftime("%Y%m%d-%H%M%S")
    path = args.csv or os.path.join(HERE, "results", f"link-{stamp}.csv")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    keys = ["case", "row", "runs", "wall_s", "min_s", "max_s", "cpu_s", "rss_kib"]
    with open(path, "w") as f:
        f.write("timestamp,rtt_ms,rate," + ",".join(keys) + "\n")
        for t in table:
            f.write(f"{stamp},{2 * args.delay_ms:g},{args.rate:g}," + ",".join(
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
    if not args.dorv or not os.path.exists(os.path.join(B.BUILD, "benchtool")):
        B.build()
    B.ensure_user()
    tmp = tempfile.mkdtemp(prefix="dorv-link-bench-")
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
