"""A PostgreSQL server of a test's own: initdb and pg_ctl in a temporary directory, a Unix
socket only (no TCP), local connections trusted. PostgreSQL refuses to run as root: as
root the server runs as `nobody`. Stopped (pg_ctl, by its data directory) and removed at
close."""
import glob
import os
import pwd
import shutil
import subprocess
import tempfile


def postgresql_bin():
    """The directory of PostgreSQL's server programs, or None when none is installed."""
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"), key=lambda p: int(p.split("/")[4]))
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb else None


class PgServer:
    def __init__(self):
        self.bin = postgresql_bin()
        if not self.bin:
            raise RuntimeError("no PostgreSQL server programs (postgresql-15; scripts/setup.sh)")
        self.dir = tempfile.mkdtemp(prefix="tgate-pg-")
        self.data = os.path.join(self.dir, "data")
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.dir, nobody.pw_uid, nobody.pw_gid)
        self._run("initdb", "-D", self.data, "-U", "tgate", "-E", "UTF8", "--locale=C.UTF-8", "-A", "trust",
                  "--no-sync")
        self.start()
        self.psql("postgres", "CREATE DATABASE tgate_index")

    def _run(self, program, *args):
        command = [os.path.join(self.bin, program)] + list(args)
        if os.geteuid() == 0:
            command = ["runuser", "-u", "nobody", "--"] + command
        subprocess.run(command, cwd="/", check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.dir, "log"), "-w", "-o",
                  "-k %s -c listen_addresses='' -c fsync=off" % self.dir, "start")

    def stop(self):
        if os.path.exists(os.path.join(self.data, "postmaster.pid")):
            self._run("pg_ctl", "-D", self.data, "-m", "fast", "-w", "stop")

    def url(self, database="tgate_index"):
        return "postgresql:///%s?host=%s&user=tgate" % (database, self.dir)

    def psql(self, database, sql):
        """The answer's rows, one a line, columns separated by |."""
        return subprocess.run(["psql", "-X", "-A", "-t", "-h", self.dir, "-U", "tgate", "-d", database, "-c", sql],
                              check=True, capture_output=True, text=True).stdout.strip()

    def close(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
