"""The Debian package as an operator gets it: built by CPack from this build tree,
checked by lintian (also --pedantic for hardening), its files, modes and control data,
the maintainer scripts' sections from debhelper's own dh_installsystemd, the stripped
binary and its debug symbols package, the machine-readable copyright file, the shipped
unit rated by systemd-analyze, the installed layout run without TDJSON_PATH, and the
shipped nginx site terminating TLS in front of tgate.

The installation into a clean Debian 12 tree (which needs Debian's archive) is
scripts/test-package-install.sh."""
import functools
import glob
import gzip
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from harness import Tgate, account, free_port, standin_session_text

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.dirname(harness.TGATE_BIN)
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
PINNED_TDJSON = os.path.join(REPO, "node_modules/@prebuilt-tdlib/linux-x64-glibc/libtdjson.so")
TOKEN = "pkg-" + "fedcba9876543210" * 2
UNIT = "lib/systemd/system/tgate.service"
TEMPLATE_UNIT = "lib/systemd/system/tgate@.service"

WORK = DEB = DDEB = ROOT = LINTIAN = None


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=600, **kwargs)


def setUpModule():
    """Packs this build tree once, into a directory of the test's own, and unpacks it."""
    global WORK, DEB, DDEB, ROOT
    WORK = tempfile.mkdtemp(prefix="tgate-deb-")
    packed = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", WORK])
    if packed.returncode != 0:
        raise AssertionError("cpack failed:\n" + packed.stdout + packed.stderr)
    debs = glob.glob(os.path.join(WORK, "*.deb"))
    if len(debs) != 1:
        raise AssertionError("cpack made %r" % debs)
    DEB = debs[0]
    ddebs = glob.glob(os.path.join(WORK, "*.ddeb"))
    if len(ddebs) != 1:
        raise AssertionError("cpack made no single debug symbols package: %r" % ddebs)
    DDEB = ddebs[0]
    # lintian is slow: one run, started now so that it checks the package while the
    # other tests run, serves every test that reads its output (lintian()).
    global LINTIAN
    LINTIAN = subprocess.Popen(["lintian", "--fail-on", "error,warning", "--pedantic", "-I", DEB],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ROOT = os.path.join(WORK, "root")
    subprocess.run(["dpkg-deb", "-x", DEB, ROOT], check=True)


def tearDownModule():
    if LINTIAN and LINTIAN.poll() is None:
        LINTIAN.kill()
        LINTIAN.wait()
    if WORK:
        shutil.rmtree(WORK, ignore_errors=True)


def changelog_version():
    with open(os.path.join(REPO, "deploy/debian/changelog")) as f:
        return re.match(r"tgate \(([^)]+)\)", f.readline()).group(1)


@functools.lru_cache(maxsize=None)
def lintian():
    """The one lintian run over the package (started by setUpModule), for every test that
    reads it: every tag down to pedantic and informational ones; fails on errors and
    warnings."""
    stdout, stderr = LINTIAN.communicate(timeout=600)
    return subprocess.CompletedProcess(LINTIAN.args, LINTIAN.returncode, stdout, stderr)


def owners_of(paths):
    """{path: the package that ships it} for those of the paths a package ships, from one
    dpkg -S (each run reads dpkg's whole file list)."""
    owners = {}
    for line in run(["dpkg", "-S"] + paths).stdout.splitlines():
        owner, _, path = line.partition(": ")
        owners.setdefault(path, owner.split(":")[0])
    return owners


@functools.lru_cache(maxsize=None)
def provides_of(package):
    return run(["dpkg-query", "-W", "-f=${Provides}", package]).stdout


def build_id(path):
    return re.search(r"Build ID: ([0-9a-f]+)", run(["readelf", "-n", path]).stdout).group(1)


def sections(path):
    return set(re.findall(r"\]\s+(\.\S+)", run(["readelf", "-S", "-W", path]).stdout))


def control_member(name):
    """A file of the package's control archive, or None."""
    with tempfile.TemporaryDirectory() as control:
        subprocess.run(["dpkg-deb", "-e", DEB, control], check=True)
        path = os.path.join(control, name)
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read(), os.stat(path).st_mode & 0o7777


class Contents(unittest.TestCase):
    def test_name_version_and_control_fields(self):
        version = changelog_version()
        # The one version: the packaged binary says the package's.
        self.assertEqual(run([os.path.join(ROOT, "usr/bin/tgate"), "--version"]).stdout, "tgate %s\n" % version)
        for page in ("usr/share/man/man1/tgate.1.gz", "usr/share/man/man8/tgate-signin.8.gz"):
            with gzip.open(os.path.join(ROOT, page), "rt") as f:
                self.assertIn('"tgate %s"' % version, f.readline())
        self.assertEqual(os.path.basename(DEB), "tgate_%s_amd64.deb" % version)
        fields = {name: run(["dpkg-deb", "-f", DEB, name]).stdout.strip() for name in
                  ("Package", "Version", "Architecture", "Maintainer", "Description")}
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]), ("tgate", version, "amd64"))
        self.assertTrue(fields["Maintainer"] and fields["Description"])

    def test_depends_names_the_package_of_every_library_the_programs_link(self):
        depends = run(["dpkg-deb", "-f", DEB, "Depends"]).stdout
        named = {re.split(r"[ (]", d.strip())[0] for d in depends.split(",")}
        self.assertIn("adduser", named)  # postinst runs it
        for program in ("usr/bin/tgate", "usr/lib/tgate/libtdjson.so"):
            needed = re.findall(r"NEEDED\s+(\S+)", run(["objdump", "-p", os.path.join(ROOT, program)]).stdout)
            self.assertTrue(needed)
            # dpkg knows a library by the path its package ships, /lib or /usr/lib.
            shipped = owners_of([prefix + "/x86_64-linux-gnu/" + soname
                                 for soname in needed for prefix in ("/lib", "/usr/lib")])
            for soname in needed:
                with self.subTest(program=program, library=soname):
                    owners = [shipped.get(prefix + "/x86_64-linux-gnu/" + soname) for prefix in ("/lib", "/usr/lib")]
                    owner = next(o for o in owners + [None] if o)
                    self.assertIsNotNone(owner, soname)
                    # A library's shlibs may name a virtual package its package provides.
                    provides = provides_of(owner)
                    names = {owner} | {re.split(r"[ (]", p.strip())[0] for p in provides.split(",") if p.strip()}
                    self.assertTrue(names & named, (owner, names))

    def test_files_modes_and_owners(self):
        listing = {}
        for line in run(["dpkg-deb", "-c", DEB]).stdout.splitlines():
            mode, owner, _, _, _, path = line.split(None, 5)
            listing[path.split(" -> ")[0].rstrip("/") or "."] = (mode, owner)
        self.assertEqual({owner for _, owner in listing.values()}, {"root/root"})
        expected = [("./usr/bin/tgate", "-rwxr-xr-x"),
                    ("./usr/sbin/tgate-signin", "-rwxr-xr-x"),
                    ("./usr/lib/tgate/libtdjson.so", "-rw-r--r--"),
                    ("./" + UNIT, "-rw-r--r--"),
                    ("./" + TEMPLATE_UNIT, "-rw-r--r--"),
                    # Secrets: the group becomes tgate in postinst (a statoverride).
                    ("./etc/tgate/tgate.env", "-rw-r-----"),
                    ("./usr/share/doc/tgate/copyright", "-rw-r--r--"),
                    ("./usr/share/doc/tgate/changelog.gz", "-rw-r--r--"),
                    ("./usr/share/doc/tgate/operations.md", "-rw-r--r--"),
                    ("./usr/share/doc/tgate/README.md", "-rw-r--r--"),
                    ("./usr/share/doc/tgate/examples/nginx/tgate-tls.conf", "-rw-r--r--"),
                    ("./usr/share/man/man1/tgate.1.gz", "-rw-r--r--"),
                    ("./usr/share/man/man8/tgate-signin.8.gz", "-rw-r--r--"),
                    ("./usr/share/lintian/overrides/tgate", "-rw-r--r--")]
        for path, mode in expected:
            with self.subTest(path=path):
                self.assertEqual(listing.get(path, ("missing",))[0], mode)
        directories = [p for p, (m, _) in listing.items() if m.startswith("d")]
        self.assertEqual([p for p in directories if listing[p][0] != "drwxr-xr-x"], [])
        # Nothing of the build or test trees, and no state: /var/lib/tgate is systemd's.
        self.assertEqual([p for p in listing if "/var/" in p or "standin" in p or "/tmp" in p], [])
        with open(PINNED_TDJSON, "rb") as pinned, open(os.path.join(ROOT, "usr/lib/tgate/libtdjson.so"), "rb") as copy:
            self.assertEqual(hashlib.sha256(copy.read()).hexdigest(), hashlib.sha256(pinned.read()).hexdigest())

    def test_the_settings_file_is_a_conffile_and_the_scripts_run(self):
        conffiles, _ = control_member("conffiles")
        self.assertEqual(conffiles.split(), ["/etc/tgate/tgate.env"])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script=script):
                text, mode = control_member(script)
                self.assertEqual(mode, 0o755)
                self.assertEqual(run(["sh", "-n"], input=text).returncode, 0)
        self.assertIsNotNone(control_member("md5sums"))

    def test_copyright_is_machine_readable_and_names_every_licence(self):
        # python3-debian's parser of Debian's copyright format, strict.
        parsed = run(["/usr/bin/python3", "-c", PARSE_COPYRIGHT, os.path.join(ROOT, "usr/share/doc/tgate/copyright")])
        if "No module named 'debian'" in parsed.stderr:
            self.skipTest("python3-debian is not installed (bash scripts/setup.sh installs it)")
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        files = json.loads(parsed.stdout)
        self.assertEqual(files["*"], "Apache-2.0")
        self.assertEqual(set(files["usr/lib/tgate/libtdjson.so"].split(" and ")),
                         {"BSL-1.0", "Apache-2.0", "Zlib", "public-domain", "BSD-3-Clause", "0BSD"})
        with open(os.path.join(REPO, "LICENSE")) as ours, open("/usr/share/common-licenses/Apache-2.0") as debian:
            self.assertEqual(ours.read(), debian.read())

    def test_lintian_finds_nothing_that_is_not_justified(self):
        checked = lintian()
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual([l for l in checked.stdout.splitlines() if re.match(r"[EW]: ", l)], [])


# Prints {files pattern: licence} of a copyright file; fails on a licence without its text.
PARSE_COPYRIGHT = """
import json, sys
import debian.copyright as c
parsed = c.Copyright(open(sys.argv[1]), strict=True)
texts = {p.license.synopsis for p in parsed.all_license_paragraphs()}
files = {}
for p in parsed.all_files_paragraphs():
    for name in p.license.synopsis.split(" and "):
        if name not in texts:
            sys.exit("no text for the licence " + name)
    files[" ".join(p.files)] = p.license.synopsis
print(json.dumps(files))
"""


def sanitized(binary):
    """Whether the binary is a sanitizer build, which goes without Debian's hardening flags
    (ASan's interceptors and _FORTIFY_SOURCE's checked functions do not mix)."""
    return "libasan" in run(["readelf", "-d", "-W", binary]).stdout


class Hardening(unittest.TestCase):
    def setUp(self):
        if sanitized(os.path.join(ROOT, "usr/bin/tgate")):
            self.skipTest("a sanitizer build is packaged without Debian's hardening flags")

    def test_lintian_pedantic_reports_no_hardening_tag(self):
        checked = lintian()
        self.assertEqual([l for l in checked.stdout.splitlines() if "hardening" in l], [], checked.stdout)

    def test_built_with_debians_hardening_flags(self):
        binary = os.path.join(ROOT, "usr/bin/tgate")
        dynamic = run(["readelf", "-d", "-W", binary]).stdout
        self.assertRegex(dynamic, r"FLAGS_1\)\s+Flags: NOW PIE")  # bind now, position independent
        self.assertIn("GNU_RELRO", run(["readelf", "-l", "-W", binary]).stdout)
        imported = run(["readelf", "--dyn-syms", "-W", binary]).stdout
        self.assertRegex(imported, r"__\w+_chk\b")  # _FORTIFY_SOURCE's checked functions
        self.assertIn("__stack_chk_fail", imported)


class DebugSymbols(unittest.TestCase):
    def test_stripped_with_its_symbols_in_the_dbgsym_package(self):
        binary = os.path.join(ROOT, "usr/bin/tgate")
        self.assertFalse({".symtab", ".debug_info"} & sections(binary))
        self.assertIn(".gnu_debuglink", sections(binary))
        self.assertEqual(run(["dpkg-deb", "-f", DDEB, "Package"]).stdout.strip(), "tgate-dbgsym")
        self.assertEqual(run(["dpkg-deb", "-f", DDEB, "Depends"]).stdout.strip(),
                         "tgate (= %s)" % changelog_version())
        debug_root = os.path.join(WORK, "dbgsym")
        subprocess.run(["dpkg-deb", "-x", DDEB, debug_root], check=True)
        identity = build_id(binary)
        symbols = os.path.join(debug_root, "usr/lib/debug/.build-id", identity[:2], identity[2:] + ".debug")
        self.assertTrue(os.path.isfile(symbols), os.listdir(debug_root))
        self.assertEqual(build_id(symbols), identity)
        self.assertTrue({".symtab", ".debug_info"} <= sections(symbols))


class MaintainerScripts(unittest.TestCase):
    def test_they_hold_debhelpers_own_sections_unchanged(self):
        """What dh_installsystemd --no-enable writes for tgate.service (the unit left
        disabled at installation, restarted on upgrade, stopped on removal, its links
        cleaned up on purge) stands in the scripts as debhelper writes it."""
        if not shutil.which("dh_installsystemd"):
            self.skipTest("debhelper is not installed (bash scripts/setup.sh installs it)")
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "debian/tgate/lib/systemd/system"))
            for unit in (UNIT, TEMPLATE_UNIT):
                shutil.copy(os.path.join(ROOT, unit), os.path.join(work, "debian/tgate", unit))
            shutil.copy(os.path.join(REPO, "deploy/debian/changelog"), os.path.join(work, "debian/changelog"))
            with open(os.path.join(work, "debian/control"), "w") as f:
                f.write("Source: tgate\nMaintainer: m <m@example.org>\nBuild-Depends: debhelper-compat (= 13)\n\n"
                        "Package: tgate\nArchitecture: amd64\nDescription: d\n d\n")
            made = run(["dh_installsystemd", "--no-enable", "-ptgate"], cwd=work)
            self.assertEqual(made.returncode, 0, made.stderr)
            generated = {"postinst": "debian/.debhelper/generated/tgate/postinst.service",
                         "prerm": "debian/.debhelper/generated/tgate/prerm.service",
                         "postrm": "debian/tgate.postrm.debhelper"}
            for script, path in generated.items():
                with open(os.path.join(work, path)) as f:
                    text = f.read()
                found = re.findall(r"# Automatically added by dh_installsystemd/\S+\n(.*?)# End automatically added section",
                                   text, re.S)
                self.assertTrue(found, text)
                ours, _ = control_member(script)
                for section in found:
                    with self.subTest(script=script, section=section.splitlines()[0]):
                        self.assertIn(section, ours)
        # debhelper leaves instances of the template alone; the scripts name them.
        self.assertIn("deb-systemd-invoke try-restart 'tgate@*.service'", control_member("postinst")[0])
        self.assertIn("deb-systemd-invoke stop 'tgate@*.service'", control_member("prerm")[0])


class ShippedUnit(unittest.TestCase):
    UNITS = [(UNIT, "tgate.service"), (TEMPLATE_UNIT, "tgate@i.service")]

    def test_offline_exposure_is_at_most_2(self):
        for path, name in self.UNITS:
            with self.subTest(unit=name):
                rated = run(["systemd-analyze", "security", "--offline=yes", os.path.join(ROOT, path)])
                level = re.search(r"Overall exposure level for %s: (\d+\.\d+)" % re.escape(name), rated.stdout)
                self.assertIsNotNone(level, rated.stdout + rated.stderr)
                self.assertLessEqual(float(level.group(1)), 2.0, rated.stdout)

    def test_the_units_verify_against_the_packaged_binary(self):
        for path, name in self.UNITS:
            with self.subTest(unit=name), tempfile.TemporaryDirectory() as work:
                with open(os.path.join(ROOT, path)) as f:
                    unit = f.read()
                copy = os.path.join(work, name)
                with open(copy, "w") as f:
                    f.write(unit.replace("/usr/bin/tgate", os.path.join(ROOT, "usr/bin/tgate")))
                # Documentation=man:tgate(1): the packaged manual page.
                check = run(["systemd-analyze", "verify", copy],
                            env=dict(os.environ, MANPATH=os.path.join(ROOT, "usr/share/man")))
                self.assertEqual((check.returncode, check.stderr.strip()), (0, ""), check.stdout)


class InstalledLayout(unittest.TestCase):
    """The packaged binary, run from the unpacked tree without TDJSON_PATH, loads the
    library the package put beside it."""

    def start_packaged(self, library, **kwargs):
        shutil.copyfile(library, os.path.join(ROOT, "usr/lib/tgate/libtdjson.so"))
        self.addCleanup(shutil.copyfile, PINNED_TDJSON, os.path.join(ROOT, "usr/lib/tgate/libtdjson.so"))
        saved = harness.TGATE_BIN
        harness.TGATE_BIN = os.path.join(ROOT, "usr/bin/tgate")
        try:
            return Tgate(env={"TDJSON_PATH": ""}, **kwargs)
        finally:
            harness.TGATE_BIN = saved

    def test_with_the_stand_in_in_its_place_it_signs_in_and_searches(self):
        world = {"accounts": [account()], "channels": [{"username": "pkg_channel", "id": -1001000000888, "title": "Pkg",
                 "messages": [{"id": 1, "date": 1700000001, "content": {"@type": "messageText", "text": {
                     "@type": "formattedText", "text": "名称：A 描述：https://pan.quark.cn/s/pkg123", "entities": []}}}]}]}
        with self.start_packaged(harness.STANDIN_LIB, world=world, session_text=standin_session_text()) as t:
            t.wait_signed_in()
            status, _, body = t.request("/?keyword=pkg123&channelUsername=pkg_channel")
            self.assertEqual(status, 200)
            self.assertIn("pkg123", json.loads(body)["results"][0])

    def test_with_the_pinned_tdlib_it_asks_for_a_phone_number(self):
        with self.start_packaged(PINNED_TDJSON) as t:
            t.wait_stdout("重新授权")
            self.assertFalse([l for l in t.stderr() if "cannot load libtdjson" in l])


class NginxTls(unittest.TestCase):
    """deploy/nginx/tgate-tls.conf in a real nginx on loopback, with a self-signed
    certificate, in front of tgate behind the access token."""

    def test_https_to_tgate_with_a_verified_certificate_and_no_token_in_the_access_log(self):
        work = tempfile.mkdtemp(prefix="tgate-tls-")
        self.addCleanup(shutil.rmtree, work, True)
        cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
        made = run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-days", "2", "-subj", "/CN=tgate.test", "-addext", "subjectAltName=DNS:tgate.test",
                    "-keyout", key, "-out", cert])
        self.assertEqual(made.returncode, 0, made.stderr)

        video = os.path.join(work, "clip.mp4")
        with open(video, "wb") as f:
            f.write(os.urandom(200_000))
        world = {"accounts": [account()], "channels": [{"username": "tls_channel", "id": -1001000000999, "title": "TLS",
                 "messages": [{"id": 2, "date": 1700000002, "content": {"@type": "messageVideo", "video": {
                     "@type": "video", "file_name": "clip.mp4", "mime_type": "video/mp4",
                     "video": {"@type": "file", "path": video}}}}]}]}
        tgate = Tgate(world=world, session_text=standin_session_text(), env={"TGATE_ACCESS_TOKEN": TOKEN})
        self.addCleanup(tgate.stop)
        tgate.wait_signed_in()

        port = free_port()
        with open(os.path.join(REPO, "deploy/nginx/tgate-tls.conf")) as f:
            site = f.read()
        for old, new in [("server 127.0.0.1:9999;", "server 127.0.0.1:%d;" % tgate.port),
                         ("    listen 443 ssl http2;\n", "    listen 127.0.0.1:%d ssl http2;\n" % port),
                         ("    listen [::]:443 ssl http2;\n", ""),
                         ("/etc/ssl/tgate/fullchain.pem", cert), ("/etc/ssl/tgate/privkey.pem", key),
                         ("/var/log/nginx/tgate.access.log", os.path.join(work, "access.log"))]:
            self.assertIn(old, site)
            site = site.replace(old, new)
        temp_paths = "".join("%s_temp_path %s/%s;\n" % (kind, work, kind)
                             for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write("daemon off;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
                    "events { worker_connections 64; }\nhttp {\n%s%s\n}\n" % (work, work, temp_paths, site))
        nginx = subprocess.Popen([NGINX, "-p", work, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop_nginx():
            nginx.terminate()
            nginx.wait(timeout=30)
        self.addCleanup(stop_nginx)

        base = "https://tgate.test:%d" % port

        def curl(target, *extra):
            return run(["curl", "-sS", "--cacert", cert, "--resolve", "tgate.test:%d:127.0.0.1" % port,
                        "-o", "/dev/null", "-w", "%{http_code}"] + list(extra) + [base + target])

        deadline = time.time() + 15
        while curl("/login").returncode != 0 and time.time() < deadline:
            time.sleep(0.1)
        cases = [("/login", [], "401"),
                 ("/login?access_token=" + TOKEN, [], "200"),
                 ("/login", ["-H", "Authorization: Bearer " + TOKEN], "200"),
                 ("/video?id=2&channelUsername=tls_channel&access_token=" + TOKEN, ["-r", "1000-1999"], "206")]
        for target, extra, status in cases:
            with self.subTest(target=target.replace(TOKEN, "TOKEN"), extra=extra[:1]):
                answer = curl(target, *extra)
                self.assertEqual(answer.returncode, 0, answer.stderr)
                self.assertEqual(answer.stdout, status)
        with open(video, "rb") as f:
            f.seek(1000)
            expected = f.read(1000)
        ranged = subprocess.run(["curl", "-sS", "--cacert", cert, "--resolve", "tgate.test:%d:127.0.0.1" % port,
                                 "-r", "1000-1999", "-H", "Authorization: Bearer " + TOKEN,
                                 base + "/video?id=2&channelUsername=tls_channel"], capture_output=True, timeout=60)
        self.assertEqual(ranged.stdout, expected)
        # The certificate is checked: a client without it refuses the connection.
        self.assertNotEqual(run(["curl", "-sS", "--resolve", "tgate.test:%d:127.0.0.1" % port, base + "/login"])
                            .returncode, 0)

        stop_nginx()  # flushes the access log
        with open(os.path.join(work, "access.log")) as f:
            log = f.read()
        self.assertRegex(log, r'"GET /login HTTP/[0-9.]+" 200 ')
        self.assertRegex(log, r'"GET /video HTTP/[0-9.]+" 206 ')
        for secret in (TOKEN, "access_token", "channelUsername"):
            self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
