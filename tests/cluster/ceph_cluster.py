"""A throw-away single-node CephFS cluster run as plain processes under one work directory.

One monitor, one manager (without it the mounts report no blocks), one OSD on bluestore over a
sparse file with pools of size 1, one metadata server; no keyrings (auth none), everything on
127.0.0.1. Two ceph-fuse mounts of the same file system with two client names stand in for two
hosts. Every daemon runs in the foreground as a child of this process and is stopped by its PID.
"""

import os
import signal
import subprocess
import time
import uuid

MON_PORT_V2 = 13300
MON_PORT_V1 = 16789


class ClusterError(Exception):
    pass


class CephCluster:
    def __init__(self, workdir):
        self.workdir = os.path.abspath(workdir)
        self.conf = os.path.join(self.workdir, "ceph.conf")
        self.fsid = str(uuid.uuid4())
        self.daemons = {}  # name -> Popen
        self.mounts = {}  # client name -> (mount point, Popen)
        self.log = open(os.path.join(self.workdir, "cluster-steps.log"), "a")

    # ---- configuration ---------------------------------------------------------------------
    def _write_conf(self):
        w = self.workdir
        for sub in ("run", "log", "mon/ceph-a", "osd/ceph-0", "mds/ceph-a", "mgr/ceph-a"):
            os.makedirs(os.path.join(w, sub), exist_ok=True)
        with open(self.conf, "w") as conf:
            conf.write(f"""[global]
fsid = {self.fsid}
mon initial members = a
mon host = [v2:127.0.0.1:{MON_PORT_V2},v1:127.0.0.1:{MON_PORT_V1}]
public network = 127.0.0.0/8
ms bind port min = 16800
ms bind port max = 16899
auth cluster required = none
auth service required = none
auth client required = none
auth supported = none
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon tick interval = 1
mds tick interval = 0.1
run dir = {w}/run
admin socket = {w}/run/$name.asok
pid file = {w}/run/$name.pid
log file = {w}/log/$name.log
mon data = {w}/mon/$cluster-$id
osd data = {w}/osd/$cluster-$id
mds data = {w}/mds/$cluster-$id
mgr data = {w}/mgr/$cluster-$id
keyring = /dev/null
mon cluster log file = {w}/log/cluster.log
mgr initial modules =
[mon.a]
public addrv = [v2:127.0.0.1:{MON_PORT_V2},v1:127.0.0.1:{MON_PORT_V1}]
[osd]
osd objectstore = bluestore
bluestore block path = {w}/osd/block
bluestore block create = true
bluestore block size = 8589934592
bluestore cache autotune = false
bluestore cache size = 134217728
osd memory target = 939524096
[client]
client mount timeout = 30
""")

    def ceph(self, *args, timeout=60):
        """Runs the ceph command line tool against this cluster; its output, or ClusterError."""
        command = ["ceph", "-c", self.conf, "--connect-timeout", "20", *args]
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
        self.log.write(f"$ {' '.join(command)}\n{done.stdout}{done.stderr}\n")
        self.log.flush()
        if done.returncode != 0:
            raise ClusterError(f"{' '.join(args)}: {done.stderr.strip()}")
        return done.stdout

    def _run(self, *command):
        done = subprocess.run(list(command), capture_output=True, text=True, timeout=120)
        self.log.write(f"$ {' '.join(command)}\n{done.stdout}{done.stderr}\n")
        if done.returncode != 0:
            raise ClusterError(f"{' '.join(command)}: {done.stderr.strip()}")

    def _daemon(self, name, *command):
        out = open(os.path.join(self.workdir, "log", f"{name}.stdout"), "w")
        self.daemons[name] = subprocess.Popen(list(command), stdout=out, stderr=subprocess.STDOUT,
                                              start_new_session=True)

    # ---- start -----------------------------------------------------------------------------
    def start(self):
        """From nothing to a file system with an active MDS; OSD, MDS and manager start at once."""
        self._write_conf()
        c = self.conf
        monmap = os.path.join(self.workdir, "monmap")
        self._run("monmaptool", "--create", "--clobber", "--fsid", self.fsid, "--addv", "a",
                  f"[v2:127.0.0.1:{MON_PORT_V2},v1:127.0.0.1:{MON_PORT_V1}]", monmap)
        self._run("ceph-mon", "-c", c, "--mkfs", "-i", "a", "--monmap", monmap)
        self._daemon("mon.a", "ceph-mon", "-c", c, "-f", "-i", "a")
        # Pools and the file system before the OSD exists: its first boot then serves them at once.
        osd_uuid = str(uuid.uuid4())
        self.ceph("osd", "new", osd_uuid)
        for pool in ("cephfs_metadata", "cephfs_data"):
            self.ceph("osd", "pool", "create", pool, "8", "8")
            self.ceph("osd", "pool", "set", pool, "size", "1", "--yes-i-really-mean-it")
        self.ceph("fs", "new", "cephfs", "cephfs_metadata", "cephfs_data")
        self._run("ceph-osd", "-c", c, "-i", "0", "--mkfs", "--osd-uuid", osd_uuid)
        self._daemon("osd.0", "ceph-osd", "-c", c, "-f", "-i", "0")
        self._daemon("mds.a", "ceph-mds", "-c", c, "-f", "-i", "a")
        self._daemon("mgr.a", "ceph-mgr", "-c", c, "-f", "-i", "a")
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            self._check_daemons()
            try:
                if "up:active" in self.ceph("mds", "stat", timeout=20):
                    return
            except (ClusterError, subprocess.TimeoutExpired):
                pass
            time.sleep(0.2)
        raise ClusterError("the metadata server did not become active within 120 s")

    def _check_daemons(self):
        for name, process in self.daemons.items():
            if process.poll() is not None:
                raise ClusterError(f"{name} exited with {process.returncode} (see {self.workdir}/log)")

    def mount(self, client, mount_point):
        """Mounts the file system at `mount_point` with ceph-fuse as client `client`; waits until
        it reports blocks (the manager answers the file system's size)."""
        os.makedirs(mount_point, exist_ok=True)
        out = open(os.path.join(self.workdir, "log", f"fuse.{client}.stdout"), "w")
        process = subprocess.Popen(["ceph-fuse", "-c", self.conf, "-f", "--id", client, mount_point],
                                   stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        self.mounts[client] = (mount_point, process)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if process.poll() is not None:
                raise ClusterError(f"ceph-fuse {client} exited with {process.returncode}")
            if os.path.ismount(mount_point) and os.statvfs(mount_point).f_blocks > 0:
                return
            time.sleep(0.1)
        raise ClusterError(f"mount {mount_point} did not report its size within 60 s")

    # ---- a wedged mount ----------------------------------------------------------------------
    def abort_mount(self, client):
        """Aborts a mount's FUSE connection (the only way out when ceph-fuse is stuck in the kernel
        and SIGKILL cannot end it), then unmounts it."""
        mount_point, process = self.mounts[client]
        connections = "/sys/fs/fuse/connections"
        if not os.path.isdir(connections) or not os.listdir(connections):
            subprocess.run(["mount", "-t", "fusectl", "none", connections], capture_output=True)
        minor = self.mount_minor(mount_point)
        if minor is not None:
            try:
                with open(f"{connections}/{minor}/abort", "w") as abort:
                    abort.write("1")
            except OSError:
                pass
        subprocess.run(["umount", "-l", mount_point], capture_output=True)
        if process.poll() is None:
            process.kill()

    @staticmethod
    def mount_minor(mount_point):
        # /proc/self/mountinfo names the device without stat'ing the (maybe stuck) mount point.
        with open("/proc/self/mountinfo") as table:
            for line in table:
                fields = line.split()
                if fields[4] == mount_point:
                    return int(fields[2].split(":")[1])
        return None

    # ---- stop --------------------------------------------------------------------------------
    def stop(self):
        """Unmounts both mounts (aborting one that does not go), then SIGKILLs every daemon by PID:
        a throw-away cluster needs no orderly stop."""
        for client, (mount_point, process) in list(self.mounts.items()):
            done = subprocess.run(["timeout", "10", "umount", mount_point], capture_output=True)
            if done.returncode != 0 and self.mount_minor(mount_point) is not None:
                self.abort_mount(client)
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                process.kill()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        self.mounts.clear()
        for name, process in self.daemons.items():
            if process.poll() is None:
                os.kill(process.pid, signal.SIGKILL)
        for process in self.daemons.values():
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self.daemons.clear()

    def pids(self):
        return {name: p.pid for name, p in self.daemons.items()} | {
            f"ceph-fuse.{c}": p.pid for c, (_, p) in self.mounts.items()}
