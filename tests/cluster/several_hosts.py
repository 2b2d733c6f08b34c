#!/usr/bin/env python3
"""pelk-server on several hosts sharing one CephFS: a real single-node cluster, two ceph-fuse
mounts standing in for two hosts, three pelk-server processes split across them behind nginx.

  coherence  a push through one host, then at once metadata, page, raw README and pull through a
             host on the other mount: each must show the new version (how soon is measured);
  mix        for a bounded time: pushers on every host and through nginx, pullers, metadata
             readers and page views, with a SIGKILL of one server in the middle of a push and its
             restart;
  after      one last push per package: every host serves it; nothing is left behind in the
             package directories; every server still answers and stops cleanly.

Every pull must be exactly one pushed version (same files, same bytes), every page and metadata
answer one pushed version. Prints the wall time of each step and the mix's figures.
"""

import argparse
import ctypes
import errno
import hashlib
import http.client
import io
import json
import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ceph_cluster import CephCluster, ClusterError  # noqa: E402

REPO = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
NGINX_PORT = 18480
SERVER_PORTS = (18481, 18482, 18483)
PACKAGES = ("p", "q")
# A kept metadata answer is looked at again once its last look is this old (kDocumentRecheckPeriod).
METADATA_RECHECK = 1.0


class Failure(Exception):
    pass


def log(message):
    print(message, flush=True)


# ---- versions ----------------------------------------------------------------------------------
class Version:
    """A snapshot tree made on disk and packed by GNU tar; `files` maps each path to its digest."""

    def __init__(self, package, ident, directory):
        self.package, self.ident = package, ident
        tree = os.path.join(directory, f"{package}-{ident}")
        rng = random.Random(f"{package}-{ident}")
        files = {
            "Pelk.toml": f'name = "{package}"\ndescription = "release {ident}"\n'.encode(),
            "README.md": f"# {package}\n\nReadme of release {ident}\n".encode(),
            f"only/{ident}.txt": ident.encode(),
            # Large enough that a push takes a while: the kill lands inside one.
            "data/blob.bin": rng.randbytes(1 << 20),
        }
        for d in range(8):
            for f in range(40):
                files[f"src/d{d}/f{f}.txt"] = f"{ident} {d} {f} ".encode() * rng.randint(1, 30)
        for path, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
            with open(os.path.join(tree, path), "wb") as out:
                out.write(content)
        self.files = {path: hashlib.sha256(content).hexdigest() for path, content in files.items()}
        archive = tree + ".tar.gz"
        subprocess.run(["tar", "-C", tree, "-czf", archive, "."], check=True)
        with open(archive, "rb") as packed:
            self.archive = packed.read()
        shutil.rmtree(tree)


def archive_files(body):
    """Path -> digest of the regular files of a pulled archive (hard links read as their target)."""
    files = {}
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:*") as archive:
        members = archive.getmembers()
        by_name = {m.name: m for m in members}
        for member in members:
            name = member.name[2:] if member.name.startswith("./") else member.name
            source = member
            if member.islnk():
                source = by_name.get(member.linkname) or by_name.get("./" + member.linkname.lstrip("./"))
            if member.isfile() or member.islnk():
                if source is None:
                    raise Failure(f"hard link {member.name} to a missing member")
                files[name] = hashlib.sha256(archive.extractfile(source).read()).hexdigest()
    return files


# ---- HTTP --------------------------------------------------------------------------------------
# The exit status when the throw-away cluster failed rather than a server (it did not start, or a
# ceph-fuse mount wedged): the run says nothing about pelk-server, and may be repeated.
EXIT_CLUSTER_FAILED = 75


def request(port, method, path, body=None, timeout=60):
    """(status, body) of one request on a fresh connection; raises OSError/HTTPException."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/gzip"} if body is not None else {}
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        return answer.status, answer.read()
    finally:
        connection.close()


RELEASE = re.compile(rb"release ([a-z0-9-]+)")


class Results:
    """Every request of the mix: what, where, when, and how it ended."""

    def __init__(self):
        self.lock = threading.Lock()
        self.records = []  # (kind, port, started, ended, outcome)
        self.acknowledged = {}  # package -> ident of the last push answered 200, by answer time

    def add(self, kind, port, started, ended, outcome):
        with self.lock:
            self.records.append((kind, port, started, ended, outcome))


# ---- processes -----------------------------------------------------------------------------------
class Server:
    def __init__(self, binary, workdir, port, data, mount_name):
        self.binary, self.port, self.data, self.mount_name = binary, port, data, mount_name
        self.directory = os.path.join(workdir, f"server-{port}")
        os.makedirs(self.directory, exist_ok=True)
        open(os.path.join(self.directory, ".env"), "a").close()
        for asset in ("static", "templates"):
            link = os.path.join(self.directory, asset)
            if not os.path.exists(link):
                os.symlink(os.path.join(REPO, asset), link)
        self.log_path = os.path.join(workdir, f"pelk-{port}.log")
        self.process = None

    def start(self):
        environment = dict(os.environ, PELK_PORT=str(self.port), PELK_ADDRESS="127.0.0.1",
                           PELK_TRUSTED_PROXIES='["127.0.0.1"]', PELK_LOG_LEVEL="normal")
        environment["$DATA_DIR"] = self.data
        out = open(self.log_path, "a")
        self.process = subprocess.Popen([self.binary], cwd=self.directory, env=environment,
                                        stdout=out, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise Failure(f"pelk-server on {self.port} exited with {self.process.returncode}")
            try:
                if request(self.port, "GET", "/readyz", timeout=2)[0] == 200:
                    return
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.05)
        raise Failure(f"pelk-server on {self.port} not ready within 30 s")

    def kill(self):
        os.kill(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=30)

    def stop(self):
        """SIGTERM and its exit status (None when it had to be killed)."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else 0
        self.process.terminate()
        try:
            return self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.kill(self.process.pid, signal.SIGKILL)
            self.process.wait()
            return None


def start_nginx(workdir):
    """nginx from deploy/nginx.conf with this test's ports; its Popen."""
    prefix = os.path.join(workdir, "nginx")
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    os.makedirs(os.path.join(prefix, "temp"), exist_ok=True)
    with open(os.path.join(REPO, "deploy", "nginx.conf")) as source:
        site = source.read()
    for index, port in enumerate(SERVER_PORTS):
        site = re.sub(rf"127\.0\.0\.1:800{index + 1}(?=\D)", f"127.0.0.1:{port}", site)
    site = re.sub(r"(?m)^(\s*)listen 80;", rf"\1listen 127.0.0.1:{NGINX_PORT};", site)
    site = re.sub(r"(?m)^\s*listen \[::\]:80;\n", "", site)
    if any(f"127.0.0.1:{port}" not in site for port in (*SERVER_PORTS, NGINX_PORT)):
        raise Failure("deploy/nginx.conf no longer has the ports this test rewrites (80, 8001-8003)")
    with open(os.path.join(prefix, "pelk-server.conf"), "w") as out:
        out.write(site)
    with open(os.path.join(prefix, "nginx.conf"), "w") as out:
        out.write(f"""user root;
worker_processes 2;
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log warn;
events {{ worker_connections 1024; }}
http {{
  include /etc/nginx/mime.types;
  access_log {prefix}/logs/access.log;
  client_body_temp_path {prefix}/temp/body;
  proxy_temp_path {prefix}/temp/proxy;
  fastcgi_temp_path {prefix}/temp/fastcgi;
  uwsgi_temp_path {prefix}/temp/uwsgi;
  scgi_temp_path {prefix}/temp/scgi;
  include {prefix}/pelk-server.conf;
}}
""")
    command = ["nginx", "-p", prefix, "-e", f"{prefix}/logs/error.log", "-c", f"{prefix}/nginx.conf"]
    subprocess.run(command + ["-t", "-q"], check=True)
    process = subprocess.Popen(command)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            request(NGINX_PORT, "GET", "/healthz", timeout=2)
            return process
        except (OSError, http.client.HTTPException):
            time.sleep(0.05)
    raise Failure("nginx does not answer")


# ---- checks --------------------------------------------------------------------------------------
class Checker:
    def __init__(self, versions):
        self.by_files = {}
        self.idents = {}
        for version in versions:
            self.by_files.setdefault(version.package, {})[json.dumps(version.files, sort_keys=True)] = version
            self.idents.setdefault(version.package, set()).add(version.ident)

    def pulled(self, package, body):
        """The version a pulled archive is; Failure when it is none of them."""
        files = archive_files(body)
        version = self.by_files[package].get(json.dumps(files, sort_keys=True))
        if version is None:
            only = sorted(p for p in files if p.startswith("only/"))
            raise Failure(f"pull of {package} is no pushed version ({len(files)} files, {only})")
        return version.ident

    def shown(self, package, what, body):
        """The one version a page or metadata answer names; Failure for none or several."""
        named = {m.decode() for m in RELEASE.findall(body)}
        if len(named) != 1 or not named <= self.idents[package]:
            raise Failure(f"{what} of {package} names {sorted(named) or 'no release'}")
        return named.pop()


def read_version(port, package, what, checker):
    """The version `what` (pull, metadata, page, readme, files) shows through `port`."""
    path = {"pull": f"/api/pkg/{package}/pull", "metadata": f"/api/pkg/{package}",
            "page": f"/packages/{package}", "readme": f"/packages/{package}/raw/README.md",
            "files": f"/packages/{package}/files/only/"}[what]
    status, body = request(port, "GET", path)
    if status != 200:
        raise Failure(f"GET {path} on {port}: {status} {body[:200]!r}")
    if what == "pull":
        return checker.pulled(package, body)
    if what == "files":  # the file browser's folder only/ lists IDENT.txt
        body = b" ".join(b"release " + name for name in re.findall(rb">([a-z0-9-]+)\.txt<", body))
    return checker.shown(package, what, body)


def stored_version_problems(servers, checker):
    """Every version one host lists is whole through a host on the other mount: its pull is one
    pushed version, and the hosts list the same versions."""
    problems = []
    lister = servers[0]
    other = next((server for server in servers if server.mount_name != lister.mount_name), servers[-1])
    for package in PACKAGES:
        lists = []
        for server in (lister, other):
            status, body = request(server.port, "GET", f"/api/pkg/{package}/versions")
            if status != 200:
                problems.append(f"versions of {package} through {server.port}: {status} {body[:200]!r}")
                break
            lists.append([version["id"] for version in json.loads(body)])
        if len(lists) != 2:
            continue
        if lists[0] != lists[1]:
            problems.append(f"versions of {package}: {lists[0]} through {lister.port}, {lists[1]} through {other.port}")
        for version in lists[0]:
            path = f"/api/pkg/{package}/versions/{version}/pull"
            status, body = request(other.port, "GET", path)
            if status != 200:
                problems.append(f"GET {path} on {other.port}: {status} {body[:200]!r}")
                continue
            try:
                checker.pulled(package, body)
            except Failure as failure:
                problems.append(f"GET {path} on {other.port}: {failure}")
    return problems


def exchange_answer(mount):
    """What renameat2(RENAME_EXCHANGE) of two directories answers on `mount`: "done" or the errno's
    name. Where it fails, the servers swap a pushed snapshot in with two renames."""
    libc = ctypes.CDLL(None, use_errno=True)
    first, second = (os.path.join(mount, "data", name) for name in ("exchange-a", "exchange-b"))
    os.makedirs(first)
    os.makedirs(second)
    try:
        done = libc.renameat2(-100, first.encode(), -100, second.encode(), 2)  # AT_FDCWD, RENAME_EXCHANGE
        return "done" if done == 0 else errno.errorcode.get(ctypes.get_errno(), str(ctypes.get_errno()))
    finally:
        os.rmdir(first)
        os.rmdir(second)


def stamp_coherence(mounts, rounds=50):
    """What the caches' stamps are made of, changed through one mount and looked at through the
    other at once: a directory replaced by rename (as a push does) and a file rewritten in place.
    Returns (rounds, rounds whose first look agreed, the longest wait until they agreed, s)."""
    changed_through, looked_through = mounts
    probe_a = os.path.join(changed_through, "data", "stamp-probe")
    probe_b = os.path.join(looked_through, "data", "stamp-probe")
    os.makedirs(probe_a, exist_ok=True)
    agreed, longest = 0, 0.0
    stamp = lambda s: (s.st_ino, s.st_size, s.st_mtime_ns, s.st_ctime_ns)
    for index in range(rounds):
        fresh = os.path.join(probe_a, f".new-{index}")
        os.makedirs(fresh)
        with open(os.path.join(fresh, "file"), "w") as out:
            out.write("x" * index)
        # A directory cannot be renamed over a non-empty one: the old one goes aside first.
        if index > 0:
            os.rename(os.path.join(probe_a, "tree"), os.path.join(probe_a, f".old-{index}"))
        os.rename(fresh, os.path.join(probe_a, "tree"))
        with open(os.path.join(probe_a, "README"), "w") as out:
            out.write("y" * (index + 1))
        expected = [stamp(os.stat(os.path.join(probe_a, name))) for name in ("tree", "tree/file", "README")]
        written = time.monotonic()
        looks = 0
        while True:
            seen = [stamp(os.stat(os.path.join(probe_b, name))) for name in ("tree", "tree/file", "README")]
            looks += 1
            if seen == expected:
                break
            if time.monotonic() - written > 10:
                raise Failure(f"stamps through the other mount still differ after 10 s: {seen} {expected}")
            time.sleep(0.001)
        agreed += looks == 1
        longest = max(longest, time.monotonic() - written)
    shutil.rmtree(probe_a)
    return rounds, agreed, longest


def coherence(servers, versions, checker, rounds):
    """Pushes through one mount, then reads each answer through the other: the number of answers
    that showed the new version at their first read after the push was acknowledged, by kind."""
    at_once = {what: 0 for what in ("metadata", "page", "readme", "files", "pull")}
    lag = {what: 0.0 for what in at_once}
    for index in range(rounds):
        writer, reader = (servers[0], servers[1]) if index % 2 == 0 else (servers[1], servers[0])
        version = versions[index]
        status, body = request(writer.port, "POST", f"/api/pkg/{version.package}/push", version.archive)
        if status != 200:
            raise Failure(f"push of {version.ident} through {writer.port}: {status} {body[:200]!r}")
        for what in at_once:
            acknowledged = time.monotonic()
            reads = 0
            while True:
                shown = read_version(reader.port, version.package, what, checker)
                reads += 1
                waited = time.monotonic() - acknowledged
                if shown == version.ident:
                    break
                # Only the metadata answer may lag, by its recheck period; anything else, or
                # longer, is a stale cache.
                if what != "metadata" or waited > METADATA_RECHECK + 0.5:
                    raise Failure(f"{what} through {reader.port} ({reader.mount_name}) shows {shown} "
                                  f"{waited:.3f} s after {version.ident} was pushed through {writer.port}")
                time.sleep(0.02)
            at_once[what] += reads == 1
            if reads > 1:
                lag[what] = max(lag[what], waited)
    return at_once, lag


def mix(servers, versions_of, checker, duration, results, killed):
    """The concurrent mix; kills servers[2] in the middle of one of its pushes and restarts it."""
    stop_at = time.monotonic() + duration
    in_flight = {}  # port -> started, for pushes
    flight_lock = threading.Lock()
    down = threading.Event()

    def pusher(port, package):
        rng = random.Random(port * 31 + len(package))
        while time.monotonic() < stop_at:
            if port == servers[2].port and down.is_set():
                time.sleep(0.05)
                continue
            version = rng.choice(versions_of[package])
            started = time.monotonic()
            with flight_lock:
                in_flight[port] = started
            try:
                status, body = request(port, "POST", f"/api/pkg/{package}/push", version.archive)
                outcome = "ok" if status == 200 else f"{status} {body[:160]!r}"
                if status == 200:
                    with results.lock:
                        results.acknowledged[package] = version.ident
            except (OSError, http.client.HTTPException) as error:
                outcome = f"exception {error!r}"
            finally:
                with flight_lock:
                    in_flight.pop(port, None)
            results.add(f"push {package}", port, started, time.monotonic(), outcome)

    def reader(ports, what, package):
        rng = random.Random(hash((what, package, ports)))
        while time.monotonic() < stop_at:
            port = rng.choice(ports)
            if port == servers[2].port and down.is_set():
                time.sleep(0.05)
                continue
            started = time.monotonic()
            try:
                read_version(port, package, what, checker)
                outcome = "ok"
            except Failure as failure:
                outcome = str(failure)
            except (OSError, http.client.HTTPException, tarfile.TarError, EOFError) as error:
                outcome = f"exception {error!r}"
            results.add(what, port, started, time.monotonic(), outcome)

    hosts = tuple(s.port for s in servers)
    threads = [threading.Thread(target=pusher, args=(s.port, "p")) for s in servers]
    threads.append(threading.Thread(target=pusher, args=(NGINX_PORT, "q")))
    for ports, what, package in (((NGINX_PORT,), "pull", "p"), ((NGINX_PORT,), "pull", "p"),
                                 (hosts, "pull", "p"), ((NGINX_PORT,), "pull", "q"),
                                 (hosts, "metadata", "p"), ((NGINX_PORT,), "metadata", "q"),
                                 (hosts, "page", "p"), (hosts, "readme", "p"), (hosts, "files", "p")):
        threads.append(threading.Thread(target=reader, args=(ports, what, package)))
    for thread in threads:
        thread.start()

    # The kill: half way, once the third server has a push under way for a moment.
    time.sleep(duration / 2)
    victim = servers[2]
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with flight_lock:
            started = in_flight.get(victim.port)
        if started is not None and time.monotonic() - started > 0.02:
            break
        time.sleep(0.002)
    else:
        raise Failure("no push through the third server to kill")
    down.set()
    killed["at"] = time.monotonic()
    victim.kill()
    time.sleep(1)
    victim.start()
    killed["back"] = time.monotonic()
    down.clear()
    for thread in threads:
        thread.join()


def judge(results, killed, servers):
    """Failures of the mix: every request ends well but those the kill cut (in flight on the
    killed server, or through nginx across the kill)."""
    victim = servers[2].port
    failures, cut = [], 0
    for kind, port, started, ended, outcome in results.records:
        if outcome == "ok":
            continue
        across_kill = started <= killed["back"] and ended >= killed["at"]
        if across_kill and port in (victim, NGINX_PORT) and ("exception" in outcome or outcome.startswith("502")):
            cut += 1
            continue
        failures.append(f"{kind} via {port}: {outcome}")
    return failures, cut


def durable_when_answered(cluster, server, mounts, version):
    """A push answered through mount a is on the cluster: ceph-fuse of mount a is SIGKILLed the
    moment the answer arrives (whatever it still buffered is lost), its session evicted, and the
    tree read through mount b must be the version, file by file. Problems found, as text."""
    server.start()
    status, body = request(server.port, "POST", f"/api/pkg/{version.package}/push", version.archive)
    _, fuse = cluster.mounts["a"]
    os.kill(fuse.pid, signal.SIGKILL)
    if status != 200:
        return [f"push of {version.ident} before the client loss: {status} {body[:200]!r}"]
    fuse.wait()
    sessions = json.loads(cluster.ceph("tell", "mds.a", "session", "ls", "--format=json"))
    for session in sessions:
        if session.get("client_metadata", {}).get("entity_id") == "a":
            cluster.ceph("tell", "mds.a", "session", "evict", f"id={session['id']}")
    tree = os.path.join(mounts["b"], "data", "repos", version.package, "repo")
    problems = []
    for path, digest in version.files.items():
        try:
            with open(os.path.join(tree, path), "rb") as stored:
                if hashlib.sha256(stored.read()).hexdigest() != digest:
                    problems.append(f"after the client loss, {path} of {version.ident} is not what was pushed")
        except OSError as error:
            problems.append(f"after the client loss, {path} of {version.ident}: {error}")
    server.kill()  # its mount is gone
    return problems[:10]


def leftovers(data):
    """Names in package directories that a finished, swept package should not hold."""
    found = []
    for package in PACKAGES:
        directory = os.path.join(data, "repos", package)
        trees = set()
        names = os.listdir(directory)
        for name in names:
            try:
                status = os.lstat(os.path.join(directory, name))
            except FileNotFoundError:  # removed since the listing
                continue
            if stat.S_ISDIR(status.st_mode):
                trees.add(status.st_ino)
        # Stored versions keep their trees under .versions (their lock files sit beside repo).
        versions = os.path.join(directory, ".versions")
        for version in os.listdir(versions) if os.path.isdir(versions) else []:
            try:
                trees.add(os.lstat(os.path.join(versions, version, "tree")).st_ino)
            except FileNotFoundError:  # a version without a tree of its own, or removed meanwhile
                pass
        for name in names:
            if name in ("repo", "Package.toml", ".package-lock", ".versions"):
                continue
            if name.startswith(".tree-lock-") and int(name[len(".tree-lock-"):], 16) in trees:
                continue
            if re.fullmatch(r"\.pull-(?!tmp-).+\.(tar\.gz|lock)", name):  # the pull cache's archives and locks
                continue
            found.append(f"{package}/{name}")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--binary", default=os.path.join(REPO, "build/test/pelk_server/pelk-server"))
    parser.add_argument("--workdir", help="kept at exit (default: a temporary directory, removed)")
    parser.add_argument("--mix-seconds", type=float, default=30)
    parser.add_argument("--coherence-rounds", type=int, default=10)
    args = parser.parse_args()
    args.binary = os.path.abspath(args.binary)
    workdir = os.path.abspath(args.workdir) if args.workdir else tempfile.mkdtemp(prefix="pelk-cluster.")
    os.makedirs(workdir, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    times = {}
    cluster = CephCluster(workdir)
    servers, nginx = [], None
    wedged = threading.Event()
    finished = threading.Event()
    ok = False
    cluster_failed = False  # the cluster itself (not a server) failed: start, mount or a wedge
    try:
        started = time.monotonic()
        versions = [Version(package, f"v{index}", workdir) for package in PACKAGES for index in range(12)]
        versions_of = {package: [v for v in versions if v.package == package] for package in PACKAGES}
        finals = {package: Version(package, "final", workdir) for package in PACKAGES}
        durable = Version("p", "durable", workdir)
        checker = Checker(versions + list(finals.values()) + [durable])
        times["archives"] = time.monotonic() - started

        started = time.monotonic()
        cluster.start()
        mounts = {client: os.path.join(workdir, f"mnt-{client}") for client in ("a", "b")}
        for client, mount_point in mounts.items():
            cluster.mount(client, mount_point)
        times["cluster start"] = time.monotonic() - started

        # A stuck ceph-fuse leaves everything under its mount in D state: a watchdog looks at each
        # mount from a child process and aborts the FUSE connection of one that does not answer.
        def watchdog():
            while not finished.wait(2):
                for client, mount_point in mounts.items():
                    try:
                        subprocess.run(["stat", "-f", mount_point], capture_output=True, timeout=20)
                    except subprocess.TimeoutExpired:
                        log(f"WEDGED: mount {mount_point} does not answer for 20 s: aborting it")
                        wedged.set()
                        cluster.abort_mount(client)
        threading.Thread(target=watchdog, daemon=True).start()

        started = time.monotonic()
        data = os.path.join(mounts["a"], "data")
        os.makedirs(os.path.join(data, "repos"))
        servers = [Server(args.binary, workdir, SERVER_PORTS[0], data, "mount a"),
                   Server(args.binary, workdir, SERVER_PORTS[1], os.path.join(mounts["b"], "data"), "mount b"),
                   Server(args.binary, workdir, SERVER_PORTS[2], data, "mount a")]
        for server in servers:
            server.start()
        nginx = start_nginx(workdir)
        for package in PACKAGES:
            status, body = request(NGINX_PORT, "POST", "/api/pkg", json.dumps({"name": package}).encode())
            if status not in (200, 201):
                raise Failure(f"creating {package}: {status} {body[:200]!r}")
            # What a build system writes beside the snapshot.
            with open(os.path.join(data, "repos", package, "Package.toml"), "w") as out:
                out.write(f'id = "{package}"\n')
        times["servers start"] = time.monotonic() - started

        started = time.monotonic()
        log(f"renameat2(RENAME_EXCHANGE) on the mount: {exchange_answer(mounts['a'])}")
        rounds, agreed, longest = stamp_coherence((mounts["a"], mounts["b"]))
        log(f"stamps (inode, size, modification and change times) of a replaced directory, a file in it "
            f"and a rewritten file, through the other mount: the same at the first look in {agreed} of "
            f"{rounds} changes, at the latest after {longest * 1000:.1f} ms")
        at_once, lag = coherence(servers, versions_of["p"], checker, args.coherence_rounds)
        times["coherence"] = time.monotonic() - started
        for what, count in at_once.items():
            log(f"coherence {what}: the new version at the first read through the other mount after "
                f"{count} of {args.coherence_rounds} pushes" + (f" (else within {lag[what] * 1000:.0f} ms)" if lag[what] else ""))

        status, body = request(NGINX_PORT, "POST", "/api/pkg/q/push", versions_of["q"][0].archive)
        if status != 200:
            raise Failure(f"first push of q: {status} {body[:200]!r}")
        started = time.monotonic()
        results, killed = Results(), {}
        mix(servers, versions_of, checker, args.mix_seconds, results, killed)
        times["mix"] = time.monotonic() - started
        failures, cut = judge(results, killed, servers)
        latencies = {}
        for kind, port, request_started, ended, outcome in results.records:
            if outcome == "ok":
                latencies.setdefault(kind, []).append(ended - request_started)
        seconds = args.mix_seconds
        log(f"mix of {seconds:.0f} s across 3 servers on 2 mounts: " +
            ", ".join(f"{len(taken)} {kind} ({len(taken) / seconds:.1f}/s, median "
                      f"{sorted(taken)[len(taken) // 2] * 1000:.0f} ms)" for kind, taken in sorted(latencies.items())) +
            f"; {cut} cut by the kill; {len(failures)} failed")
        for failure in failures[:20]:
            log(f"  FAILED {failure}")

        started = time.monotonic()
        problems = list(failures)
        for package, final in finals.items():
            status, body = request(NGINX_PORT, "POST", f"/api/pkg/{package}/push", final.archive)
            if status != 200:
                problems.append(f"last push of {package}: {status} {body[:200]!r}")
        for server in servers:
            for package in PACKAGES:
                for what in ("pull", "metadata", "page"):
                    deadline = time.monotonic() + METADATA_RECHECK + 0.5
                    while True:
                        shown = read_version(server.port, package, what, checker)
                        if shown == "final" or what != "metadata" or time.monotonic() > deadline:
                            break
                        time.sleep(0.05)
                    if shown != "final":
                        problems.append(f"{what} of {package} through {server.port} ({server.mount_name}) "
                                        f"shows {shown}, not the last push")
        # Replaced trees go once the reader grace has passed and no reader holds them.
        deadline = time.monotonic() + 20
        while leftovers(data) and time.monotonic() < deadline:
            time.sleep(0.2)
        problems += [f"left behind: {name}" for name in leftovers(data)]
        problems += stored_version_problems(servers, checker)
        warnings = []
        for server in servers:
            with open(server.log_path, errors="replace") as server_log:
                warnings += [line.strip() for line in server_log if "unable to read config" in line]
        problems += [f"server log: {line}" for line in warnings[:5]]
        for server in servers:
            status = server.stop()
            if status != 0:
                problems.append(f"pelk-server on {server.port} stopped with {status}")
        times["checks"] = time.monotonic() - started

        started = time.monotonic()
        problems += durable_when_answered(cluster, servers[0], mounts, durable)
        times["client loss"] = time.monotonic() - started
        if wedged.is_set():
            problems.append("a ceph-fuse mount wedged and was aborted")
        for problem in problems:
            log(f"FAILED {problem}")
        ok = not problems
    except (Failure, ClusterError, subprocess.SubprocessError, OSError) as error:
        log(f"FAILED {error!r}")
        cluster_failed = isinstance(error, ClusterError)
    finally:
        finished.set()
        started = time.monotonic()
        for server in servers:
            server.stop()
        if nginx is not None and nginx.poll() is None:
            nginx.send_signal(signal.SIGQUIT)
            try:
                nginx.wait(timeout=10)
            except subprocess.TimeoutExpired:
                nginx.kill()
        cluster.stop()
        still_mounted = [m for m in (os.path.join(workdir, "mnt-a"), os.path.join(workdir, "mnt-b"))
                         if CephCluster.mount_minor(m) is not None]
        if still_mounted:
            log(f"not removing {workdir}: still mounted {still_mounted}")
        elif not args.workdir:
            shutil.rmtree(workdir, ignore_errors=True)
        times["stop"] = time.monotonic() - started
        log("times: " + ", ".join(f"{name} {seconds:.1f} s" for name, seconds in times.items()))
    if ok:
        log("several hosts: passed")
        return 0
    if cluster_failed or wedged.is_set():
        log(f"several hosts: FAILED, the cluster itself failed (exit {EXIT_CLUSTER_FAILED})")
        return EXIT_CLUSTER_FAILED
    log("several hosts: FAILED")
    return 1


if __name__ == "__main__":
    sys.exit(main())
