#!/usr/bin/python3
"""Link benchmark: uploads over a real delayed wire, where round trips decide.

    bench/run --link [--runs 5] [--cases file-1k,tree-100,...] [--rtt-ms 50]
                     [--cap-mbit 20] [--variant NAME=PATH] [--smoke] [--csv PATH]

The wire: two network namespaces of the run's own, the client's (the one
this script runs in) and the server's, each with a tap device, joined by
vde_switch on the client's tap and wirefilter between the switch and the
server's tap. wirefilter delays each direction by half the round trip, so
every SYN, ACK and byte crosses it, TCP's own handshakes included; the
capped cases also limit each direction's bandwidth there. The addresses
(198.18.0.1 for the client, 198.18.0.2 for the server) exist only in the
two namespaces. Both namespaces, the taps, the switch and the filter go
when the run ends, however it ends: the namespaces are unnamed, and the
switch and the filter read their consoles from pipes this script holds.

Cases (every run gets a fresh server in the server's namespace):

  file-1k            one 1 KiB file into an existing directory, pyftpdlib
  file-1k-vsftpd     the same, vsftpd (chrooted users)
  file-1k-tls        the same over explicit FTPS, vsftpd requiring TLS on
                     logins and data (session reuse required, its default)
  tree-100           100 files of 100-2000 bytes in 5 directories, pyftpdlib
  tree-100-vsftpd    the same, vsftpd
  tree-1000          1000 files of 100-2000 bytes in 20 directories, pyftpdlib
  tree-1000-vsftpd   the same, vsftpd
  rerun-100          the 100-file tree already on the server with the local
                     sizes and times (an unchanged re-run), pyftpdlib; a run
                     that writes any server file again fails
  rerun-100-vsftpd   the same, vsftpd (no MLSD: sizes and times one by one)
  rerun-100-vsftpd-uploaded
                     the same, the copies with the time of an earlier upload
                     half an hour after the local times, as a server that
                     cannot be told a file's time (no MFMT) keeps them
  publish-100        the 100-file tree's first run with the publishing modes
                     (-N, -T, -M, -N -T) beside the same run without,
                     pyftpdlib; -M takes a fresh copy of the tree each run
  publish-100-vsftpd the same, vsftpd (no MLSD, no MFMT)
  file-64m           one 64 MiB file, pyftpdlib
  file-64m-vsftpd    the same, vsftpd
  file-64m-capped    the same to vsftpd over the wire capped at --cap-mbit
                     (20 Mbit/s) each way, behind a queue of twice the
                     bandwidth-delay product

Rows: for one file dorv, curl and lftp (put; the capped case dorv and curl);
for a tree dorv -j 8, lftp mirror -R -P 8, rclone copy --transfers 8, dorv -s
and lftp mirror -R (the 1000-file trees only dorv -j 8 and lftp mirror -R
-P 8, which the target names; --smoke leaves the single sessions out, half a
minute each on 100 files); for the re-runs
dorv -j 8 -N, dorv -s -N, lftp mirror -R --only-newer -P 8 and rclone copy
--transfers 8; for the publishing cases dorv -s and -j 8, each alone and
with -N, -T and -M, and -s with -N -T. --variant NAME=PATH adds another dorv binary in each of
dorv's rows, taking turns with the others; --rows TEXT,... keeps only the
rows whose name holds one of the texts (--rows="-j 8"). Every upload is
checked: the server must hold exactly the local files, byte for byte.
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
CLIENT_ADDR, SERVER_ADDR = "198.18.0.1", "198.18.0.2"  # the benchmarking range
SERVER_HEX = "020012C6"  # 198.18.0.2 as /proc/net/tcp writes it
CASES = ["file-1k", "file-1k-vsftpd", "file-1k-tls", "tree-100", "tree-100-vsftpd",
         "tree-1000", "tree-1000-vsftpd", "rerun-100", "rerun-100-vsftpd",
         "rerun-100-vsftpd-uploaded",
         "publish-100", "publish-100-vsftpd",
         "file-64m", "file-64m-vsftpd", "file-64m-capped"]
SMOKE_CASES = ["file-1k", "file-1k-tls", "tree-100-vsftpd", "rerun-100"]
TOOL_TIMEOUT_S = 1800
STEP_TIMEOUT_S = 20  # any set-up command of the wire


def parse_args(argv):
    p = argparse.ArgumentParser(prog="bench/run --link",
                                description="Uploads over a real delayed wire: dorv vs peers.")
    p.add_argument("--link", action="store_true", help=argparse.SUPPRESS)
    p.add_argument("--runs", type=int, default=5, help="runs per row (default 5)")
    p.add_argument("--cases", default=",".join(CASES), help="comma list of cases (default all)")
    p.add_argument("--rtt-ms", type=float, default=50, help="round trip of the wire (default 50)")
    p.add_argument("--cap-mbit", type=float, default=20,
                   help="bandwidth each way of the capped case, Mbit/s (default 20)")
    p.add_argument("--variant", action="append", default=[], metavar="NAME=PATH",
                   help="another dorv binary, measured in each dorv row as NAME; repeatable")
    p.add_argument("--smoke", action="store_true",
                   help="one run of each row of a few small cases (proves the wire works)")
    p.add_argument("--csv", help="summary CSV (default bench/results/link-<timestamp>.csv)")
    p.add_argument("--dorv", help="dorv binary to measure instead of the build-bench one")
    p.add_argument("--rows", default="", metavar="TEXT,...",
                   help="only the rows whose name holds one of these texts (default every row)")
    p.add_argument("--no-pin", action="store_true", help="do not pin client, server and wire")
    a = p.parse_args(argv)
    if a.smoke:
        a.runs = 1
        if "--cases" not in " ".join(argv):
            a.cases = ",".join(SMOKE_CASES)
    if a.runs < 1:
        p.error("--runs must be 1 or more")
    a.cases = [c for c in a.cases.split(",") if c]
    a.rows = [r for r in a.rows.split(",") if r]
    for c in a.cases:
        if c not in CASES:
            p.error("unknown case " + c)
    a.variants = {}
    for v in a.variant:
        name, _, path = v.partition("=")
        if not name or not path or name.startswith(("dorv", "curl", "lftp", "rclone")):
            p.error("--variant NAME=PATH, NAME not beginning with dorv, curl, lftp or rclone")
        a.variants[name] = os.path.abspath(path)
    return a


def tree_of(n_files, dirs):
    files = []
    for i in range(n_files):
        size = 100 + (i * 1901 // (n_files - 1))  # 100 to 2000 bytes, evenly
        files.append((os.path.join(dirs[i % len(dirs)], f"f{i:04d}.dat"), os.urandom(size)))
    return files


def tree_100():
    # Five directories of twenty files: the top one, two below it and one
    # below each of those.
    return tree_of(100, ["", "a", "b", "a/c", "b/d"])


def tree_1000():
    # Twenty directories of fifty files: four at the top, four below each.
    dirs = []
    for t in range(4):
        dirs.append(f"d{t}")
        dirs += [f"d{t}/s{s}" for s in range(4)]
    return tree_of(1000, dirs)


def run_step(cmd, what):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=STEP_TIMEOUT_S)
    if r.returncode != 0:
        die(f"{what}: {' '.join(cmd)}: {r.stdout.strip()}")


class Wire:
    """The two namespaces and the delayed link between them."""

    def __init__(self, tmp, rtt_ms, pin):
        self.dir = os.path.join(tmp, "wire")
        os.makedirs(self.dir)
        self.rtt_ms = rtt_ms
        self.pin = pin
        self.switch = self.filter = None
        # The server's namespace lives as long as this process holds the
        # pipe its first process reads; nsenter puts the servers there.
        self.holder = subprocess.Popen(
            ["unshare", "--net", "/bin/sh", "-c", "exec cat >/dev/null"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.enter = ["nsenter", f"--net=/proc/{self.holder.pid}/ns/net"]
        deadline = time.monotonic() + STEP_TIMEOUT_S
        mine = os.readlink("/proc/self/ns/net")
        while os.readlink(f"/proc/{self.holder.pid}/ns/net") == mine:
            if self.holder.poll() is not None or time.monotonic() > deadline:
                die("cannot make the server's network namespace")
            time.sleep(0.005)
        for pre, tap, addr in [([], "tc", CLIENT_ADDR), (self.enter, "ts", SERVER_ADDR)]:
            # No IPv6 chatter (router solicitations) on the wire.
            run_step(pre + ["sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"], "sysctl")
            run_step(pre + ["ip", "link", "set", "lo", "up"], "lo")
            run_step(pre + ["ip", "tuntap", "add", tap, "mode", "tap"], "tap")
            run_step(pre + ["ip", "addr", "add", addr + "/24", "dev", tap], "address")
            run_step(pre + ["ip", "link", "set", tap, "up"], "tap up")
        # Static neighbours: no ARP probes across the delayed wire.
        mac = {}
        for pre, tap in [([], "tc"), (self.enter, "ts")]:
            r = subprocess.run(pre + ["ip", "-br", "link", "show", tap], stdout=subprocess.PIPE,
                               text=True, timeout=STEP_TIMEOUT_S)
            mac[tap] = r.stdout.split()[2]
        run_step(["ip", "neigh", "replace", SERVER_ADDR, "dev", "tc", "nud", "permanent",
                  "lladdr", mac["ts"]], "neighbour")
        run_step(self.enter + ["ip", "neigh", "replace", CLIENT_ADDR, "dev", "ts", "nud",
                               "permanent", "lladdr", mac["tc"]], "neighbour")
        self.sock = os.path.join(self.dir, "vde.sock")
        log = open(os.path.join(self.dir, "switch.log"), "a")
        self.switch = subprocess.Popen(self.pin + ["vde_switch", "--hub", "--tap", "tc",
                                                   "--sock", self.sock],
                                       stdin=subprocess.PIPE, stdout=log, stderr=log)
        deadline = time.monotonic() + STEP_TIMEOUT_S
        while not os.path.exists(os.path.join(self.sock, "ctl")):
            if self.switch.poll() is not None or time.monotonic() > deadline:
                die("vde_switch did not start (see " + log.name + ")")
            time.sleep(0.01)
        self.shape(None)

    def shape(self, mbit):
        """(Re)starts the filter: the delay, and with mbit a bandwidth cap."""
        self.stop_filter()
        args = ["-d", f"{self.rtt_ms / 2:g}"]
        if mbit:
            rate = int(mbit * 125000)  # bytes a second
            # A queue of twice the bandwidth-delay product, as a router's.
            args += ["-b", str(rate), "-c", str(int(2 * rate * self.rtt_ms / 1000))]
        log = open(os.path.join(self.dir, "filter.log"), "a")
        # Through a pipe, not dpipe (which damages packets).
        self.filter = subprocess.Popen(self.enter + self.pin + [
            "wirefilter", "-v", f"{self.sock}:tap://ts"] + args,
            stdin=subprocess.PIPE, stdout=log, stderr=log)
        self.mbit = mbit
        for _ in range(10):
            if self.ping(1) is not None:
                return
            if self.filter.poll() is not None:
                die("wirefilter ended at start (see " + log.name + ")")
        die("no ping crosses the wire")

    def ping(self, count):
        """The median round trip in ms over count pings, or None."""
        r = subprocess.run(["ping", "-c", str(count), "-i", "0.2", "-W", "2", SERVER_ADDR],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                           timeout=count + 5)
        times = [float(w[5:]) for w in r.stdout.split() if w.startswith("time=")]
        return statistics.median(times) if times else None

    def pids(self):
        return [p.pid for p in [self.holder, self.switch, self.filter] if p is not None]

    def stop_filter(self):
        if self.filter:
            self.filter.stdin.close()
            self.filter.terminate()
            try:
                self.filter.wait(5)
            except subprocess.TimeoutExpired:
                self.filter.kill()
                self.filter.wait()
            self.filter = None

    def close(self):
        self.stop_filter()
        for p in [self.switch, self.holder]:
            if p is None:
                continue
            p.stdin.close()
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


def server_listening(holder_pid):
    # The server namespace's table, seen through a process inside it.
    with open(f"/proc/{holder_pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1] == f"{SERVER_HEX}:0015" and cols[3] == "0A":
                return True
    return False


class LinkBench:
    def __init__(self, args, tmp):
        self.args = args
        self.tmp = tmp
        self.logs = os.path.join(tmp, "logs")
        self.local = os.path.join(tmp, "local")
        self.ftproot = os.path.join(tmp, "root")
        os.makedirs(self.logs)
        os.makedirs(self.local)
        # Where -M works: a copy of the source for each run, as it removes it.
        self.local_moved = os.path.join(tmp, "local-moved")
        self.tool = os.path.join(B.BUILD, "benchtool")
        self.dorv = os.path.abspath(args.dorv) if args.dorv else os.path.join(B.BUILD, "dorv")
        self.binaries = dict({"dorv": self.dorv}, **args.variants)
        self.cert, self.key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
        r = subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", self.key, "-out", self.cert, "-days", "2",
                            "-subj", f"/CN={SERVER_ADDR}",
                            "-addext", f"subjectAltName=IP:{SERVER_ADDR}"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            sys.stdout.write(r.stdout)
            die("cannot make the TLS certificate")
        # The usual upload set-up: users chrooted into a root they own.
        base = ["listen=YES", "listen_ipv6=NO", f"listen_address={SERVER_ADDR}",
                "listen_port=21", "background=NO", "anonymous_enable=NO", "local_enable=YES",
                "write_enable=YES", f"local_root={self.ftproot}", "chroot_local_user=YES",
                "allow_writeable_chroot=YES", "pam_service_name=vsftpd",
                "secure_chroot_dir=/var/run/vsftpd/empty", "seccomp_sandbox=NO",
                "isolate_network=NO", "isolate=NO", "xferlog_enable=NO"]
        self.conf = os.path.join(tmp, "vsftpd.conf")
        with open(self.conf, "w") as f:
            f.write("\n".join(base + [""]))
        self.tls_conf = os.path.join(tmp, "vsftpd-tls.conf")
        with open(self.tls_conf, "w") as f:
            # FTPS as its users set it up: TLS forced on logins and data.
            f.write("\n".join(base + [
                "ssl_enable=YES", f"rsa_cert_file={self.cert}", f"rsa_private_key_file={self.key}",
                "force_local_logins_ssl=YES", "force_local_data_ssl=YES", ""]))
        os.makedirs("/var/run/vsftpd/empty", exist_ok=True)
        self.rclone_conf = os.path.join(tmp, "rclone.conf")
        open(self.rclone_conf, "w").close()
        self.rclone_pass = subprocess.check_output(
            ["rclone", "--config", self.rclone_conf, "obscure", PASSWORD], text=True).strip()
        cpus = None if args.no_pin else B.idlest_cpus(3)
        self.pin = {k: (["taskset", "-c", str(cpus[i])] if cpus else [])
                    for i, k in enumerate(["client", "server", "wire"])}
        self.cpus = cpus
        self.seq = 0
        self.wire = Wire(tmp, args.rtt_ms, self.pin["wire"])

    def fresh_root(self, case, row, src):
        if os.path.exists(self.ftproot):
            shutil.rmtree(self.ftproot)
        os.makedirs(os.path.join(self.ftproot, "bench"))
        if row.startswith("rclone") and not self.vsftpd(case) and case.startswith("tree"):
            # rclone lists the target first and makes a missing directory's
            # parents only after a 550, and pyftpdlib answers both with 501:
            # it gets the tree's directories made for it.
            for d, _, _ in os.walk(os.path.join(self.local, src)):
                os.makedirs(os.path.join(self.ftproot, "bench", os.path.relpath(d, self.local)),
                            exist_ok=True)
        if case.startswith("rerun"):
            # What an earlier run left: the same files with the local sizes
            # and times.
            shutil.copytree(os.path.join(self.local, src), os.path.join(self.ftproot, "bench", src),
                            copy_function=shutil.copy2)
            if case.endswith("-uploaded"):
                later = max(os.stat(os.path.join(d, n)).st_mtime
                            for d, _, names in os.walk(os.path.join(self.local, src))
                            for n in names) + 1800
                for d, _, names in os.walk(os.path.join(self.ftproot, "bench", src)):
                    for n in names:
                        os.utime(os.path.join(d, n), (later, later))
        for d, _, names in os.walk(self.ftproot):
            shutil.chown(d, USER, USER)
            for n in names:
                shutil.chown(os.path.join(d, n), USER, USER)

    def vsftpd(self, case):
        return "vsftpd" in case or case.endswith("-capped") or case == "file-1k-tls"

    def start(self, case, row, src):
        self.fresh_root(case, row, src)
        want = self.args.cap_mbit if case.endswith("-capped") else None
        if want != self.wire.mbit:
            self.wire.shape(want)
        log = open(os.path.join(self.logs, "servers.log"), "a")
        pre = self.wire.enter + self.pin["server"]
        if case == "file-1k-tls":
            srv = subprocess.Popen(pre + ["/usr/sbin/vsftpd", self.tls_conf], stdout=log,
                                   stderr=log)
        elif self.vsftpd(case):
            srv = subprocess.Popen(pre + ["/usr/sbin/vsftpd", self.conf], stdout=log, stderr=log)
        else:
            srv = subprocess.Popen(pre + [PYTHON, "-m", "pyftpdlib", "-i", SERVER_ADDR, "-p", "21",
                                          "-w", "-d", self.ftproot, "-u", USER, "-P", PASSWORD],
                                   stdout=log, stderr=log)
        deadline = time.monotonic() + 15
        while not server_listening(self.wire.holder.pid):
            if srv.poll() is not None:
                die(f"the server of {case} exited at start (status {srv.returncode})")
            if time.monotonic() > deadline:
                die(f"the server of {case} does not listen")
            time.sleep(0.005)
        return srv

    def rows(self, case):
        dorvs = list(self.binaries)
        if case.endswith("-capped"):
            return dorvs + ["curl"]
        if case.startswith("file"):
            return dorvs + ["curl", "lftp"]
        if case.startswith("rerun"):
            return ([d + " -j 8 -N" for d in dorvs] + [d + " -s -N" for d in dorvs]
                    + ["lftp mirror -R --only-newer -P 8", "rclone --transfers 8"])
        if case.startswith("tree-1000"):
            return [d + " -j 8" for d in dorvs] + ["lftp mirror -R -P 8"]
        if case.startswith("publish"):
            modes = ["", " -N", " -T", " -M"]
            return ([d + " -s" + m for d in dorvs for m in modes + [" -N -T"]]
                    + [d + " -j 8" + m for d in dorvs for m in modes])
        # A single session takes half a minute on the tree: too slow for a smoke run.
        single = [] if self.args.smoke else [d + " -s" for d in dorvs] + ["lftp mirror -R"]
        return [d + " -j 8" for d in dorvs] + ["lftp mirror -R -P 8", "rclone --transfers 8"] + single

    def command(self, case, row, src):
        tls = case == "file-1k-tls"
        name = row.split(" ")[0]
        if name in self.binaries:
            cmd = [self.binaries[name], "-u", USER, "-p", PASSWORD, "-h", SERVER_ADDR,
                   "-i", src, "-d", "bench", "-w", "0", "-r", "1"]
            if tls:
                cmd[1:1] = ["-e", "-c", self.cert]
            return cmd + row.split(" ")[1:]
        if name == "curl":
            cmd = ["curl", "-s", "-S", "-T", src, f"ftp://{USER}:{PASSWORD}@{SERVER_ADDR}/bench/"]
            return cmd[:1] + (["--ssl-reqd", "--cacert", self.cert] if tls else []) + cmd[1:]
        if name == "rclone":
            remote = f":ftp,host={SERVER_ADDR},user={USER},pass={self.rclone_pass}:bench/{src}"
            return ["rclone", "--config", self.rclone_conf, "copy", src, remote] + \
                row.split(" ")[1:]
        script = "set cmd:fail-exit yes; "
        script += (f"set ftp:ssl-force yes; set ftp:ssl-protect-data yes; "
                   f"set ssl:ca-file {self.cert}; " if tls else "set ftp:ssl-allow no; ")
        if row == "lftp":
            script += f"cd bench; put {src}; bye"
        else:
            script += f"{row[len('lftp '):]} {src} bench/{src}; bye"
        return ["lftp", "-u", f"{USER},{PASSWORD}", "-e", script, SERVER_ADDR]

    def one(self, case, row, src):
        srv = self.start(case, row, src)
        before = T.server_state(self.ftproot) if case.startswith("rerun") else None
        self.seq += 1
        base = os.path.join(self.logs, f"{self.seq:04d}")
        moving = "-M" in row.split(" ")
        if moving:
            if os.path.exists(self.local_moved):
                shutil.rmtree(self.local_moved)
            os.makedirs(self.local_moved)
            shutil.copytree(os.path.join(self.local, src), os.path.join(self.local_moved, src),
                            copy_function=shutil.copy2)
        try:
            subprocess.check_call(
                self.pin["client"] + [self.tool, "run", base + ".rusage", base + ".out",
                                      base + ".err", str(TOOL_TIMEOUT_S), "-"]
                + self.command(case, row, src), cwd=self.local_moved if moving else self.local)
        finally:
            B.stop_server(srv, True, self.wire.pids())
        with open(base + ".rusage") as f:
            wall, user, sys_, rss, code, _ = f.read().split()
        m = {"wall": float(wall), "cpu": float(user) + float(sys_), "rss": int(rss),
             "status": int(code)}
        err = None
        if m["status"] != 0:
            err = f"exit status {m['status']}"
        elif case.startswith("file"):
            got = os.path.join(self.ftproot, "bench", src)
            if not os.path.exists(got):
                err = "nothing arrived"
            elif B.sha256(got) != B.sha256(os.path.join(self.local, src)):
                err = "the copy differs"
        else:
            err = T.compare_tree(os.path.join(self.local, src),
                                 os.path.join(self.ftproot, "bench", src))
            if err is None and before is not None:
                after = T.server_state(self.ftproot)
                written = [k for k in after if before.get(k) != after[k]]
                # A server that cannot be told a file's time (no MFMT) shows
                # its clock's offset only on a file just stored: each dorv
                # session stores its first copy whose time cannot decide,
                # unchanged bytes (compared above), to learn it.
                allowed = 0
                if self.vsftpd(case) and row.split(" ")[0] in self.binaries:
                    allowed = 8 if "-j 8" in row else 1
                if len(written) > allowed:
                    err = f"{len(written)} file(s) on the server written again, e.g. {written[0]}"
            if err is None and moving:
                left = [n for _, _, names in os.walk(os.path.join(self.local_moved, src))
                        for n in names]
                if left:
                    err = f"-M kept {len(left)} local file(s)"
        if err:
            m["error"] = err
            with open(base + ".err", errors="replace") as f:
                tail = f.read()[-400:]
            say(f"bench: {case} {row}: {err}; stderr: {tail.strip()}")
        return m


SOURCES = {"file-1k": "f1k.bin", "file-64m": "f64m.bin", "tree-1000": "tree1000",
           "tree-100": "tree100", "rerun-100": "tree100", "publish-100": "tree100"}


def source_of(case):
    # The longest name first: tree-1000 begins with tree-100.
    for prefix in sorted(SOURCES, key=len, reverse=True):
        if case == prefix or case.startswith(prefix + "-"):
            return SOURCES[prefix]
    raise ValueError(case)


def inside(args):
    B.bring_lo_up()
    B.become_subreaper()
    tmp = os.environ["DORV_BENCH_TMP"]
    B.mount_tmpfs(tmp, 512 << 20)
    b = LinkBench(args, tmp)
    try:
        run_cases(b, args)
    finally:
        b.wire.close()


def run_cases(b, args):
    for name, size in [("f1k.bin", 1024), ("f64m.bin", 64 << 20)]:
        with open(os.path.join(b.local, name), "wb") as f:
            f.write(os.urandom(size))
        os.chmod(os.path.join(b.local, name), 0o644)
    T.write_tree(os.path.join(b.local, "tree100"), tree_100())
    if any(c.startswith("tree-1000") for c in args.cases):
        T.write_tree(os.path.join(b.local, "tree1000"), tree_1000())
    # Local times an hour back: the re-run's server copies (made with the
    # same times) are then neither newer nor older for any peer.
    past = time.time() - 3600
    for d, _, names in os.walk(b.local):
        for n in names:
            os.utime(os.path.join(d, n), (past, past))
    idle = b.wire.ping(10)
    say(f"bench: wire of {args.rtt_ms:g} ms round trip (ping {idle:.1f} ms idle), "
        f"{args.runs} run(s) per row"
        + (f"; client on CPU {b.cpus[0]}, server on {b.cpus[1]}, wire on {b.cpus[2]}"
           if b.cpus else ""))
    table, per_run, failures, pings = [], [], 0, []
    for case in args.cases:
        src = source_of(case)
        rows = [r for r in b.rows(case) if not args.rows or any(t in r for t in args.rows)]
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
                say(f"  {case} run {n + 1} {row:34s} {m['wall']:8.3f} s  cpu {m['cpu']:.3f} s"
                    f"  rss {m['rss']} KiB")
        # The round trip as the case left the machine (it grows under load).
        p = b.wire.ping(5)
        if p is not None:
            pings.append(p)
        for row in rows:
            ms = got[row]
            if not ms:
                continue
            table.append({"case": case, "row": row, "runs": len(ms),
                          "wall_s": statistics.median([m["wall"] for m in ms]),
                          "min_s": min(m["wall"] for m in ms),
                          "max_s": max(m["wall"] for m in ms),
                          "cpu_s": statistics.median([m["cpu"] for m in ms]),
                          "rss_kib": max(m["rss"] for m in ms), "ping_ms": p or 0.0})
    print_table(table, args, idle, pings)
    write_csv(args, table, per_run)
    if failures:
        die(f"{failures} upload(s) failed")


def reference(table, case, row):
    """The wall time a row is compared with, and what it is: the fastest of
    curl and lftp for one file; for a tree lftp mirror -R for a single
    session, else the fastest of the parallel peers; for the publishing
    cases the same mode without -N, -T or -M."""
    walls = {t["row"]: t["wall_s"] for t in table if t["case"] == case}
    if case.startswith("publish"):
        # The same binary's same mode without -N, -T or -M.
        name, rest = row.split(" ", 1)
        return walls.get(name + (" -j 8" if rest.startswith("-j 8") else " -s"))
    if case.startswith("file"):
        peers = ["curl", "lftp"]
    elif " -s" in row:
        peers = ["lftp mirror -R"] if not case.startswith("rerun") else \
            ["lftp mirror -R --only-newer -P 8", "rclone --transfers 8"]
    elif case.startswith("tree-1000"):
        peers = ["lftp mirror -R -P 8"]
    else:
        peers = [r for r in walls if r.startswith(("lftp mirror -R -P 8", "lftp mirror -R --only",
                                                   "rclone"))]
    have = [walls[r] for r in peers if r in walls]
    return min(have) if have else None


def print_table(table, args, idle, pings):
    head = ["case", "row", "runs", "wall s", "min s", "max s", "cpu s", "rss KiB", "x ref"]
    cells = [head]
    for t in table:
        ref = reference(table, t["case"], t["row"])
        t["ratio"] = t["wall_s"] / ref if ref else float("nan")
        extra = ""
        if t["case"].endswith("-capped"):
            share = (64 << 20) * 8 / t["wall_s"] / (args.cap_mbit * 1e6)
            extra = f"  {100 * share:.0f}% of the cap"
        cells.append([t["case"], t["row"], str(t["runs"]), f"{t['wall_s']:.3f}",
                      f"{t['min_s']:.3f}", f"{t['max_s']:.3f}", f"{t['cpu_s']:.3f}",
                      str(t["rss_kib"]), f"{t['ratio']:.2f}{extra}"])
    widths = [max(len(c[i]) for c in cells) for i in range(len(head))]
    say("")
    say(f"Uploads over a real wire of {args.rtt_ms:g} ms round trip, median wall time; x ref: "
        "over the fastest of curl and lftp (one file), lftp mirror -R (-s), the fastest of "
        "lftp -P 8 and rclone (-j 8, re-runs), lftp -P 8 (1000 files), the mode without -N, -T "
        "or -M (publishing)")
    say(f"ping idle {idle:.1f} ms; after each case "
        + ", ".join(f"{p:.1f}" for p in pings) + " ms")
    for i, c in enumerate(cells):
        say("  ".join(v.ljust(w) if j < 2 else v.rjust(w)
                      for j, (v, w) in enumerate(zip(c, widths))))
        if i == 0:
            say("  ".join("-" * w for w in widths))


def write_csv(args, table, per_run):
    stamp = time.strftime("%Y%m%d-%H%M%S")
    path = args.csv or os.path.join(HERE, "results", f"link-{stamp}.csv")
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    keys = ["case", "row", "runs", "wall_s", "min_s", "max_s", "cpu_s", "rss_kib", "ratio",
            "ping_ms"]
    with open(path, "w") as f:
        f.write("timestamp,rtt_ms," + ",".join(keys) + "\n")
        for t in table:
            f.write(f"{stamp},{args.rtt_ms:g}," + ",".join(
                f"{t[k]:.6g}" if isinstance(t[k], float) else str(t[k]) for k in keys) + "\n")
    runs_path = path[:-4] + "-runs.csv" if path.endswith(".csv") else path + "-runs.csv"
    with open(runs_path, "w") as f:
        f.write("timestamp,case,row,run,wall_s,cpu_s,peak_rss_kib,error\n")
        for case, row, n, m in per_run:
            f.write(f"{stamp},{case},{row},{n + 1},{m['wall']:.6f},{m['cpu']:.6f},{m['rss']},"
                    f"{m.get('error', '')}\n")
    say(f"bench: wrote {path} and {runs_path}")


def ensure_wire_packages():
    need = [pkg for binary, pkg in [("vde_switch", "vde-switch"), ("wirefilter", "vde-wirefilter"),
                                    ("ping", "iputils-ping"), ("rclone", "rclone"),
                                    ("nsenter", "util-linux")]
            if shutil.which(binary) is None]
    try:
        import pyftpdlib  # noqa: F401  (only to know whether it is there)
    except ImportError:
        need.append("python3-pyftpdlib")
    if need:
        say("bench: installing " + " ".join(need))
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if subprocess.call(["apt-get", "install", "-y", "-q"] + need, env=env) != 0:
            subprocess.call(["apt-get", "update", "-q"], env=env)
            if subprocess.call(["apt-get", "install", "-y", "-q"] + need, env=env) != 0:
                die("apt-get install failed: " + " ".join(need))


def main(argv):
    args = parse_args(argv)
    if os.environ.get(NETNS_MARK) == "1":
        inside(args)
        return
    if os.geteuid() != 0:
        die("run me as root: I install packages, add the FTP user " + USER + " and make the wire")
    B.ensure_packages(False)
    ensure_wire_packages()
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
