"""Checks Kiru's Debian package the way distributions do, and that what it holds runs.

Run through test_package.sh, which builds the package with scripts/package.sh and starts this under
dbus-run-session with the .deb as the argument. Nothing here changes the machine, except with CI=true:
then the package is installed for real, the installed program started, and the package purged again.
"""

import gzip
import http.client
import io
import os
import queue
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tarfile
import tempfile
import threading
import time
import unittest

ROOT = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from fake_upstream import FakeUpstream  # noqa: E402
from ports import free_port  # noqa: E402

DEB = os.path.realpath(sys.argv[1]) if len(sys.argv) > 1 else ""
IN_CI = os.environ.get("CI") == "true"

ICON_SIZES = (32, 48, 64, 128, 256)
EXPECTED_FILES = {
    "usr/bin/kiru": 0o755,
    "usr/bin/kiru-gateway": 0o755,
    "usr/lib/systemd/user/kiru-gateway.service": 0o644,
    "usr/lib/systemd/user/kiru-gateway.socket": 0o644,
    "usr/share/applications/com.kiru.desktop.desktop": 0o644,
    "usr/share/metainfo/com.kiru.desktop.metainfo.xml": 0o644,
    "usr/share/man/man1/kiru.1.gz": 0o644,
    "usr/share/man/man1/kiru-gateway.1.gz": 0o644,
    "usr/share/doc/kiru/copyright": 0o644,
    "usr/share/doc/kiru/changelog.gz": 0o644,
    **{f"usr/share/icons/hicolor/{n}x{n}/apps/com.kiru.desktop.png": 0o644 for n in ICON_SIZES},
}

# Warnings lintian may give, each with why it stays; any other warning, and every error, fails the test.
ALLOWED_LINTIAN_WARNINGS = {
    # postinst, prerm and postrm enable and disable the gateway's socket for every user with
    # `systemctl --global`, which only writes links under /etc/systemd/user: it works without a running
    # systemd (chroot, container) and keeps the package free of debhelper's generated snippets.
    "maintainer-script-calls-systemctl",
}

SOCKET_LINK = "/etc/systemd/user/sockets.target.wants/kiru-gateway.socket"


def run(*cmd, **kw):
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    return subprocess.run(list(cmd), **kw)


def read_key_file(path):
    """A desktop entry or unit file as {section: {key: value}}."""
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                current = sections.setdefault(line.strip("[]"), {})
            else:
                key, _, value = line.partition("=")
                current[key] = value
    return sections


def lines_until(stream, pattern, timeout):
    """Reads a process's output, line by line on a thread, until one matches; returns the lines read."""
    found = queue.Queue()
    seen = []

    def reader():
        for line in stream:
            seen.append(line)
            if re.search(pattern, line):
                found.put(line)
                return
        found.put(None)

    threading.Thread(target=reader, daemon=True).start()
    try:
        line = found.get(timeout=timeout)
    except queue.Empty:
        line = None
    if line is None:
        raise AssertionError(f"no line matching {pattern!r} within {timeout} s; got: {''.join(seen)!r}")
    return seen


class Desktop:
    """Xvfb with openbox and a StatusNotifierWatcher on the session bus this process runs in."""

    def __init__(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as f:
            self.display = ":" + f.readline().strip()
        self.wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        self.watcher = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "tests/e2e/sni_watcher.py")],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        lines_until(self.watcher.stdout, r"^ready$", 30)
        # The program's window needs a window manager to close it, as a user's desktop would.
        deadline = time.monotonic() + 30
        while "_NET_SUPPORTING_WM_CHECK(WINDOW)" not in run("xprop", "-root", env=self.env()).stdout:
            if time.monotonic() > deadline:
                raise AssertionError("openbox did not start")
            time.sleep(0.05)

    def env(self, extra=None):
        env = dict(os.environ, DISPLAY=self.display)
        env.pop("WAYLAND_DISPLAY", None)
        env.update(extra or {})
        return env

    def close(self):
        """Ends the desktop; again is a no-op. A test that starts the program twice must close the first
        desktop before the second starts, or the second watcher cannot own its name on the shared bus."""
        if self.watcher.stdin.closed:
            return
        self.watcher.stdin.close()
        for p in (self.watcher, self.wm, self.xvfb):
            p.terminate()
            p.wait(10)


def start_program(test, binary, extra_env=None):
    """Starts `binary` (kiru) as a user would, on a desktop of its own, and waits for its tray item and its
    window "Kiru". Returns the process, the window's id, the environment, a function giving its output and
    the desktop."""
    desktop = Desktop()
    test.addCleanup(desktop.close)
    home = tempfile.mkdtemp(prefix="kiru-package-home-")
    test.addCleanup(shutil.rmtree, home, True)
    env = desktop.env({"XDG_DATA_HOME": f"{home}/data", "XDG_CONFIG_HOME": f"{home}/config",
                       "XDG_CACHE_HOME": f"{home}/cache", "XDG_STATE_HOME": f"{home}/state",
                       "NO_AT_BRIDGE": "1", "GTK_A11Y": "none", **(extra_env or {})})
    log = os.path.join(home, "output")
    with open(log, "w") as out:
        program = subprocess.Popen([binary], env=env, stdout=out, stderr=subprocess.STDOUT)
    test.addCleanup(lambda: program.poll() is None and (program.kill(), program.wait()))

    def output():
        with open(log, encoding="utf-8", errors="replace") as f:
            return f.read()

    lines_until(desktop.watcher.stdout, r"^registered ", 60)
    deadline = time.monotonic() + 60
    while not (found := run("xdotool", "search", "--onlyvisible", "--name", "^Kiru$", env=env).stdout.split()):
        if program.poll() is not None:
            test.fail(f"kiru ended before its window appeared: {output()}")
        if time.monotonic() > deadline:
            test.fail(f"no window titled Kiru appeared: {output()}")
        time.sleep(0.1)
    return program, found[0], env, output, desktop


def close_program(program, window, env):
    """Closes the window through the window manager; the program's exit code."""
    run("wmctrl", "-i", "-c", window, env=env, check=True)
    return program.wait(30)


def run_program_and_close_it(test, binary):
    """Starts `binary` (kiru) as a user would, sees its window "Kiru" and its tray item, closes the window
    through the window manager and returns the program's exit code. Returns the window's WM_CLASS too."""
    program, window, env, output, desktop = start_program(test, binary)
    wm_class = re.findall(r'"([^"]*)"', run("xprop", "-id", window, "WM_CLASS", env=env).stdout)
    code = close_program(program, window, env)
    desktop.close()
    return code, wm_class, output()


def ask_in_window(window, env, text):
    """Clicks into the composer at the bottom of Kiru's window, types `text` and presses Enter."""
    geometry = dict(line.split("=", 1) for line in
                    run("xdotool", "getwindowgeometry", "--shell", window, env=env, check=True).stdout.split())
    width, height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
    run("xdotool", "mousemove", "--window", window, str(width // 2), str(height - 26), "click", "1", env=env,
        check=True)
    run("xdotool", "type", "--delay", "20", text, env=env, check=True)
    run("xdotool", "key", "Return", env=env, check=True)


def kiru_asks_the_activated_gateway(test, kiru, gateway, units):
    """Kiru as its user starts it, its gateway as the user's systemd would start it from the units in
    `units`: systemd-socket-activate listens where the socket unit says (%t, the user's runtime folder, made
    here), and the first connection starts the gateway on that socket. A question typed into Kiru's window
    must reach a fake model through the gateway, and both must end cleanly."""
    socket_unit = read_key_file(f"{units}/kiru-gateway.socket")["Socket"]
    runtime = os.path.realpath(tempfile.mkdtemp(prefix="kiru-package-run-"))
    test.addCleanup(shutil.rmtree, runtime, True)
    path = socket_unit["ListenStream"].replace("%t", runtime)
    os.mkdir(os.path.dirname(path), int(socket_unit["DirectoryMode"], 8))

    up = FakeUpstream(models=["fake-model"])
    test.addCleanup(up.close)
    up.set_default("pong")
    conf = os.path.join(runtime, "gateway.conf")
    with open(conf, "w") as f:
        f.write(f"[upstream]\nurl={up.base_url}\nmodel=fake-model\n")
    env = {k: v for k, v in os.environ.items() if k != "OPENAI_API_KEY"}
    env["XDG_RUNTIME_DIR"] = runtime
    activator = subprocess.Popen(["systemd-socket-activate", "-l", path, *gateway, "--config", conf], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    test.addCleanup(lambda: activator.poll() is None and (activator.kill(), activator.wait()))
    lines_until(activator.stderr, rf"Listening on {re.escape(path)}", 30)

    program, window, kiru_env, output, _ = start_program(test, kiru, {"XDG_RUNTIME_DIR": runtime})
    # The page may still be loading when the window shows, and the first keys typed into a window that is
    # just taking the focus may go astray: the question is typed again until it reaches the model whole.
    question = "ping from the package test"
    asked = []
    for _ in range(10):
        ask_in_window(window, kiru_env, question)
        try:
            asked.append(up.wait_request("/chat/completions", timeout=6).json()["messages"][-1])
        except TimeoutError:
            continue
        if asked[-1] == {"role": "user", "content": question}:
            break
    else:
        test.fail(f"the question did not reach the model through the gateway's socket; it got {asked}; "
                  f"kiru: {output()}")
    # The gateway answers on the socket Kiru found, and writes the question's line.
    lines_until(activator.stderr, r" 200 POST /api/chat ", 30)

    test.assertEqual(close_program(program, window, kiru_env), 0, output())
    activator.send_signal(signal.SIGTERM)  # the activator became the gateway
    test.assertEqual(activator.wait(30), 0)
    test.assertIn("kiru-gateway: stopped", activator.stderr.read())


def gateway_check(test, command):
    """Runs the gateway's --check where no model answers: it must say so and exit 1, not crash."""
    home = os.path.realpath(tempfile.mkdtemp(prefix="kiru-package-check-"))
    test.addCleanup(shutil.rmtree, home, True)
    os.makedirs(f"{home}/kiru")
    with open(f"{home}/kiru/gateway.conf", "w") as f:
        f.write(f"[gateway]\nlocal_ports={free_port()}\n")
    env = {k: v for k, v in os.environ.items() if k != "OPENAI_API_KEY"}
    env["XDG_CONFIG_HOME"] = home
    result = run(*command, "--check", env=env, timeout=60)
    test.assertEqual(result.returncode, 1, result.stdout + result.stderr)
    test.assertIn(f"settings: {home}/kiru/gateway.conf", result.stdout)
    test.assertRegex(result.stdout, r"(?m)^FAILED: \S")


class Package(unittest.TestCase):
    """The .deb itself, and what it holds extracted into a temporary folder."""

    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(DEB):
            raise unittest.SkipTest("usage: test_package.py kiru_VERSION_ARCH.deb (see test_package.sh)")
        cls.tmp = tempfile.mkdtemp(prefix="kiru-package-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.root = os.path.join(cls.tmp, "root")
        cls.control = os.path.join(cls.tmp, "control")
        run("dpkg-deb", "-x", DEB, cls.root, check=True)
        run("dpkg-deb", "-e", DEB, cls.control, check=True)
        tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", DEB], capture_output=True, check=True).stdout
        with tarfile.open(fileobj=io.BytesIO(tar)) as t:
            cls.members = {m.name.removeprefix("./").rstrip("/"): m for m in t.getmembers()}
        cls.members.pop("", None)

    def field(self, name):
        return run("dpkg-deb", "-f", DEB, name, check=True).stdout.strip()

    def path(self, relative):
        return os.path.join(self.root, relative)

    def test_lintian_finds_no_error_and_no_unexplained_warning(self):
        result = run("lintian", "--pedantic", "--tag-display-limit", "0", DEB)
        print(result.stdout, file=sys.stderr)
        tags = re.findall(r"^([EWIPX]): kiru(?: \w+)?: (\S+)", result.stdout, re.M)
        self.assertEqual([t for kind, t in tags if kind == "E"], [])
        self.assertEqual({t for kind, t in tags if kind == "W"} - ALLOWED_LINTIAN_WARNINGS, set())
        self.assertEqual(result.returncode, 0, result.stderr)  # lintian itself worked

    def test_desktop_entry_and_appstream_data_are_valid_and_name_what_is_installed(self):
        desktop = self.path("usr/share/applications/com.kiru.desktop.desktop")
        metainfo = self.path("usr/share/metainfo/com.kiru.desktop.metainfo.xml")
        result = run("desktop-file-validate", desktop)
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
        result = run("appstreamcli", "validate", "--no-net", "--pedantic", metainfo)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        entry = read_key_file(desktop)["Desktop Entry"]
        self.assertEqual((entry["Name"], entry["Exec"], entry["Icon"]), ("Kiru", "kiru", "com.kiru.desktop"))
        self.assertTrue(os.access(self.path("usr/bin/" + entry["Exec"]), os.X_OK))
        # Each action runs what the package holds; the model's set-up opens in Kiru's own window.
        sections = read_key_file(desktop)
        actions = [a for a in entry["Actions"].split(";") if a]
        self.assertIn("setup", actions)
        for action in actions:
            with self.subTest(action=action):
                command = sections[f"Desktop Action {action}"]["Exec"].split()
                self.assertTrue(os.access(self.path("usr/bin/" + command[0]), os.X_OK), command)
        self.assertEqual(sections["Desktop Action setup"]["Name[ru]"], "Настроить модель")
        self.assertEqual(sections["Desktop Action setup"]["Exec"], "kiru --setup")
        with open(metainfo, encoding="utf-8") as f:
            xml = f.read()
        self.assertIn("<id>com.kiru.desktop</id>", xml)
        self.assertIn('<launchable type="desktop-id">com.kiru.desktop.desktop</launchable>', xml)
        self.assertEqual(sorted(re.findall(r"<binary>([^<]+)</binary>", xml)), ["kiru", "kiru-gateway"])

    def test_icons_have_the_size_of_their_folder(self):
        for n in ICON_SIZES:
            with self.subTest(size=n), open(self.path(f"usr/share/icons/hicolor/{n}x{n}/apps/com.kiru.desktop.png"),
                                            "rb") as f:
                head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                self.assertEqual(struct.unpack(">II", head[16:24]), (n, n))

    def test_holds_exactly_the_expected_files_with_their_modes(self):
        files = {name: m for name, m in self.members.items() if not m.isdir()}
        self.assertEqual(sorted(files), sorted(EXPECTED_FILES))
        for name, m in self.members.items():
            with self.subTest(name=name):
                self.assertEqual((m.uname, m.gname, m.uid, m.gid), ("root", "root", 0, 0))
                self.assertEqual(m.mode, 0o755 if m.isdir() else EXPECTED_FILES[name])
        for script in ("postinst", "prerm", "postrm"):
            self.assertEqual(os.stat(os.path.join(self.control, script)).st_mode & 0o7777, 0o755)

    def test_no_file_carries_a_path_of_the_build(self):
        build_dir = os.path.dirname(DEB)
        needles = {p.encode() for p in (ROOT, build_dir, os.path.basename(build_dir))}
        carriers = []
        for folder in (self.root, self.control):
            for dirpath, _, names in os.walk(folder):
                for name in names:
                    path = os.path.join(dirpath, name)
                    with open(path, "rb") as f:
                        data = f.read()
                    if name.endswith(".gz"):
                        data = gzip.decompress(data)
                    carriers += [f"{os.path.relpath(path, self.tmp)}: {n.decode()}" for n in needles if n in data]
        self.assertEqual(carriers, [])

    def test_control_fields(self):
        depends = self.field("Depends")
        # dpkg-shlibdeps found the libraries the two executables link.
        for library in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libsoup-3.0-0", "libcurl4", "libc6"):
            self.assertRegex(depends, rf"(^|, ){re.escape(library)}( \(|,|$)")
        self.assertEqual(self.field("Recommends"),
                         "gstreamer1.0-plugins-bad, fonts-noto-color-emoji, xdg-desktop-portal, "
                         "xdg-desktop-portal-gtk | xdg-desktop-portal-backend, ca-certificates")
        self.assertEqual(self.field("Maintainer"), "Kiru developers <kiru@example.org>")
        self.assertEqual((self.field("Package"), self.field("Section"), self.field("Priority")),
                         ("kiru", "utils", "optional"))

    def test_every_place_that_names_the_version_names_the_project_version(self):
        with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"project\(kiru VERSION (\S+)", f.read()).group(1)
        with gzip.open(self.path("usr/share/doc/kiru/changelog.gz"), "rt", encoding="utf-8") as f:
            changelog = re.match(r"kiru \(([^)]+)\)", f.readline()).group(1)
        with open(self.path("usr/share/metainfo/com.kiru.desktop.metainfo.xml"), encoding="utf-8") as f:
            release = re.search(r'<release version="([^"]+)"', f.read()).group(1)
        named = {"control": self.field("Version"), "changelog": changelog, "metainfo release": release}
        for page in ("kiru.1.gz", "kiru-gateway.1.gz"):
            with gzip.open(self.path(f"usr/share/man/man1/{page}"), "rt", encoding="utf-8") as f:
                named[page] = re.search(r'"Kiru (\S+)"', f.read()).group(1)
        self.assertEqual(named, dict.fromkeys(named, version))

    def test_gateway_manual_lists_the_settings_of_the_readme(self):
        with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
            readme = f.read()
        block = readme.split("Every setting, with its default:\n\n", 1)[1].split("\n\n", 1)[0]
        readme_text, readme_defaults, section = {}, {}, None
        for line in block.splitlines():
            line = line.strip()
            if line.startswith("["):
                section = line.split("]")[0] + "]"
            else:
                key, _, rest = line.partition("=")
                readme_defaults[(section, key)] = rest.split("#")[0].strip()
            readme_text[section] = readme_text.get(section, "") + line + "\n"
        with gzip.open(self.path("usr/share/man/man1/kiru-gateway.1.gz"), "rt", encoding="utf-8") as f:
            manual = f.read()
        manual_defaults, manual_keys, section = {}, set(), None
        for line in manual.split(".SH SETTINGS", 1)[1].split("\n.SH ", 1)[0].splitlines():
            if m := re.match(r"\.SS (\[\w+\])", line):
                section = m.group(1)
            elif m := re.match(r"\.B (\w+)=(\S*)$", line):
                manual_defaults[(section, m.group(1))] = m.group(2)
            if section and re.match(r"\.B[IR]? ", line):
                manual_keys |= {(section, k) for k in re.findall(r"(\w+)=", line)}
        self.assertEqual({k: manual_defaults.get(k) for k in readme_defaults}, readme_defaults)
        for section, key in manual_keys:
            self.assertRegex(readme_text.get(section, ""), rf"\b{key}\b", f"{section} {key} is not in the README")

    def test_units_are_valid_and_start_the_packaged_gateway(self):
        units = self.path("usr/lib/systemd/user")
        service = read_key_file(f"{units}/kiru-gateway.service")
        socket_unit = read_key_file(f"{units}/kiru-gateway.socket")
        self.assertEqual(service["Service"]["ExecStart"], "/usr/bin/kiru-gateway")
        self.assertEqual(service["Service"]["ExecReload"], "/bin/kill -HUP $MAINPID")
        # Each user's own socket, in a folder only they may enter: never a port every user reaches.
        self.assertEqual({k: socket_unit["Socket"][k] for k in ("ListenStream", "SocketMode", "DirectoryMode")},
                         {"ListenStream": "%t/kiru/gateway.sock", "SocketMode": "0600", "DirectoryMode": "0700"})
        self.assertEqual(socket_unit["Install"]["WantedBy"], "sockets.target")
        self.assertEqual(service["Install"]["Also"], "kiru-gateway.socket")
        # systemd-analyze checks the command exists: point it at the extracted one, in copies.
        copies = os.path.join(self.tmp, "units")
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(copies, exist_ok=True)
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        for name in ("kiru-gateway.service", "kiru-gateway.socket"):
            with open(f"{units}/{name}", encoding="utf-8") as f:
                text = f.read().replace("ExecStart=/usr/bin/", f"ExecStart={self.root}/usr/bin/")
            with open(f"{copies}/{name}", "w", encoding="utf-8") as f:
                f.write(text)
        result = run("systemd-analyze", "verify", "--man=no", "--user", f"{copies}/kiru-gateway.socket",
                     f"{copies}/kiru-gateway.service", env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_extracted_program_asks_the_activated_gateway_through_its_socket(self):
        kiru_asks_the_activated_gateway(self, self.path("usr/bin/kiru"), [self.path("usr/bin/kiru-gateway")],
                                        self.path("usr/lib/systemd/user"))

    def test_gateway_answers_on_a_tcp_socket_it_inherits(self):
        # A user may still have systemd pass a TCP socket (an override of ListenStream=).
        port = free_port()
        conf = os.path.join(self.tmp, "socket-activation.conf")
        with open(conf, "w") as f:
            # The gateway takes requests naming its configured port only.
            f.write(f"[gateway]\nlisten=127.0.0.1:{port}\n")
        # A runtime folder of its own: no other gateway's socket is met there.
        runtime = tempfile.mkdtemp(prefix="run-", dir=self.tmp)
        activator = subprocess.Popen(
            ["systemd-socket-activate", "-l", f"127.0.0.1:{port}", self.path("usr/bin/kiru-gateway"),
             "--config", conf], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
        self.addCleanup(lambda: activator.poll() is None and (activator.kill(), activator.wait()))
        # Listening before the gateway exists: the first connection starts it.
        lines_until(activator.stderr, rf"Listening on 127\.0\.0\.1:{port}", 30)
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        connection.request("GET", "/api/health", headers={"Host": f"127.0.0.1:{port}"})
        response = connection.getresponse()
        self.assertEqual((response.status, response.read()), (200, b"kiru-gateway"))
        connection.close()
        activator.send_signal(signal.SIGTERM)  # the activator became the gateway
        self.assertEqual(activator.wait(30), 0)
        self.assertIn("kiru-gateway: stopped", activator.stderr.read())

    def test_gateway_check_fails_cleanly_without_a_model(self):
        gateway_check(self, [self.path("usr/bin/kiru-gateway")])

    def test_dependencies_resolve(self):
        result = run("apt-get", "install", "--simulate", DEB)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertRegex(result.stdout, r"(?m)^Inst kiru |^kiru is already the newest version")

    def test_extracted_program_opens_its_window_and_ends_when_closed(self):
        code, wm_class, output = run_program_and_close_it(self, self.path("usr/bin/kiru"))
        self.assertEqual(code, 0, output)
        entry = read_key_file(self.path("usr/share/applications/com.kiru.desktop.desktop"))["Desktop Entry"]
        # Docks match the window to the menu entry by this.
        self.assertIn(entry["StartupWMClass"], wm_class)


@unittest.skipUnless(IN_CI, "installs the package for real: only where CI=true")
class Installed(unittest.TestCase):
    """The package installed with apt-get, used, and purged again."""

    @staticmethod
    def apt_get(*args):
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        return run(*sudo, "apt-get", *args, env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))

    def apt(self, *args):
        result = self.apt_get(*args)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_install_use_and_purge(self):
        self.apt("install", "-y", DEB)
        self.addCleanup(self.apt_get, "purge", "-y", "kiru")  # when a step below fails
        files = [p for p in run("dpkg", "-L", "kiru", check=True).stdout.split() if os.path.isfile(p)]
        self.assertIn("/usr/bin/kiru", files)
        self.assertTrue(os.path.islink(SOCKET_LINK), "postinst did not enable the socket for every user")

        code, _, output = run_program_and_close_it(self, "/usr/bin/kiru")
        self.assertEqual(code, 0, output)

        unit = read_key_file("/usr/lib/systemd/user/kiru-gateway.service")
        gateway_check(self, shlex.split(unit["Service"]["ExecStart"]))
        kiru_asks_the_activated_gateway(self, "/usr/bin/kiru", shlex.split(unit["Service"]["ExecStart"]),
                                        "/usr/lib/systemd/user")

        self.apt("purge", "-y", "kiru")
        self.assertEqual([p for p in files + ["/usr/share/doc/kiru"] if os.path.lexists(p)], [])
        self.assertFalse(os.path.lexists(SOCKET_LINK))
        self.assertNotEqual(run("dpkg-query", "-W", "kiru").returncode, 0)


def main():
    loader = unittest.defaultTestLoader
    # The package is checked before it is installed.
    suite = unittest.TestSuite([loader.loadTestsFromTestCase(Package), loader.loadTestsFromTestCase(Installed)])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
