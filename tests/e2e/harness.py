"""End-to-end harness: the real dvbcore with the real plug-ins, in a private
network namespace. Python 3 standard library only.

Use it like this:

    import unittest
    import harness

    class StreamTest(unittest.TestCase):
        def test_plays(self):
            with harness.Host(settings={"EnableHTTP": 1}) as host:
                host.wait_for(lambda: host.status()["signal"] == 1, 10, "signal")
                host.tune(4)
                self.assertEqual(host.status()["channel"], 4)

    if __name__ == "__main__":
        harness.main()          # enters the namespace, then runs unittest

What it gives:

- enter_netns(): re-runs the test program under `unshare -n` (root) or
  `unshare -rn`, then brings loopback up with multicast on and a route for
  224.0.0.0/4 on lo. Every port (10000-10003, 5000, 8000, 1400) is private to
  the test. It fails (exit 1, never a skip) with a clear message when the
  namespace cannot be made. main() calls it; call it yourself only when you
  do not use main().
- NIMBUS_HOST chooses the host: "linux" (the default: build/dist/dvbcore) or
  "windows" (build-windows/dist/dvbcore.exe under Wine, in the private prefix
  that NIMBUS_WINEPREFIX names, with WINEDEBUG=-all). The same tests serve
  both builds; windows() tells a test which one runs, and library(NAME)
  gives a library's file name (NAME.so or NAME.dll).
- dist(): build/dist, from NIMBUS_DIST (set by ctest).
- Host(settings=None, args=(), channel=None, pace="realtime", headless=True,
       settings_text=None, channels_text=None, env=None, start=True,
       wait_ready=True):
  copies dist into a fresh temporary folder (media/ is a symlink), writes
  Settings.ini ([Nimbusrelayer] with the settings dict, or settings_text as
  the whole file) and optionally channels.ini (channels_text), starts
  `dvbcore --headless` there and, with wait_ready, waits for the first
  "tuned: ID" line (plug-ins initialised, first channel tuned).
  headless=False leaves --headless out: with DISPLAY set (Xvfb) the host
  opens its FLTK main window and hands it to the plug-ins.
  - host.folder: the temporary folder (Settings.ini lies there)
  - host.command(text): one line on dvbcore's standard input
  - host.status(): sends "status", returns the parsed line as a dict
    ({"channel": 1, "name": "Test Card", "packs": 123, "signal": 1,
      "filters": 2, "data_filters": 1, "msg_filters": 1, "pps": ..,
      "kbps": .., "changes": .., "table_reads": ..})
  - host.tune(id, timeout=10): "tune ID", waits for "tuned: ID"
  - host.settings(): "settings" (DVBPLGCall of each plug-in on the UI thread)
  - host.wait_for(predicate, timeout, what): polls until true, else fails
    the test with `what` and the tail of dvbcore's output
  - host.wait_line(regex, stream="stderr"|"stdout", timeout=10, start=0):
    waits for a line matching regex at index >= start; returns the match.
    host.wait_index(...) is the same and returns (line index, match), for
    checking the order of lines that come in one after another.
    host.stdout_lines / host.stderr_lines are the lines so far; use
    len(host.stderr_lines) as `start` to wait for something new.
    stderr has one "status: ..." line a second and "event: ..." lines for
    filters added and removed, messages delivered and DVBParams calls:
      event: add filter 0x4000 handle 3
      event: del filter handle 3
      event: message 0x80000101 to 1 filter(s)
      event: params 0x203B00 count 104 current 3
      event: send message 0x90000003 value 4
      event: initialised plug-in Nimbusrelayer.so / closed plug-in ...
      event: end of source after 5189 packs in 3712 us   (--once)
    and "dvbcore: FILE: reason" for a source or file that fails.
  - host.stop(timeout=20): "quit", waits for the exit, returns the exit
    code; fails the test if dvbcore crashed (killed by a signal) or hung.
    host.kill() ends it at once.
  - context manager: stops the host on leaving the block (and fails on a
    crash), and removes the temporary folder.
  - host.wait_exit(timeout=30): waits for dvbcore to end by itself (--once),
    returns the exit code, fails on a crash or when it does not end.
  - Host(extra_plugins=[path, ...]) copies further plug-ins into Plugins/
    (for example probe_plugin(), the host's own test plug-in).
- run_dvbcore(args, timeout=30, stdin="", channels_text=None, settings=None,
  extra_plugins=()): runs dvbcore once in a fresh copy and returns
  subprocess.CompletedProcess (text output).
- build_dir(): the build folder (NIMBUS_BUILD, else dist's parent);
  probe_plugin(): build/host-test/probe.so.
- wait_until(predicate, timeout, what): the same polling wait for anything.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

_NETNS_FLAG = "NIMBUS_IN_NETNS"


def windows():
    """True when the tests run the Windows build under Wine."""
    return os.environ.get("NIMBUS_HOST", "linux") == "windows"


def _program():
    return "dvbcore.exe" if windows() else "dvbcore"


def _core_library():
    return "DVBCore.dll" if windows() else "libdvbcore.so"


def library(name):
    """A library's file name on the system under test: NAME.so or NAME.dll."""
    return name + (".dll" if windows() else ".so")


def _host_argv(folder):
    """The command line that starts the host program of the folder."""
    program = os.path.join(folder, _program())
    return ["wine", program] if windows() else [program]


def _host_env(env):
    env = dict(env)
    if windows():
        prefix = os.environ.get("NIMBUS_WINEPREFIX")
        if not prefix:
            raise AssertionError("NIMBUS_HOST=windows needs NIMBUS_WINEPREFIX (scripts/test sets it)")
        env["WINEPREFIX"] = prefix
        env["WINEDEBUG"] = "-all"
    return env


def _fail(message):
    sys.stderr.write("harness: %s\n" % message)
    sys.exit(1)


def _setup_loopback():
    steps = [
        ["ip", "link", "set", "lo", "up"],
        ["ip", "link", "set", "lo", "multicast", "on"],
        ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"],
    ]
    for step in steps:
        r = subprocess.run(step, capture_output=True, text=True)
        if r.returncode != 0:
            _fail("cannot set up loopback in the namespace: %s: %s"
                  % (" ".join(step), r.stderr.strip()))


def enter_netns():
    """Re-runs this program in a private network namespace (once)."""
    if os.environ.get(_NETNS_FLAG) == "1":
        return
    if shutil.which("unshare") is None:
        _fail("unshare (util-linux) is missing: cannot make a private network namespace")
    flags = ["-n"] if os.geteuid() == 0 else ["-rn"]
    probe = subprocess.run(["unshare"] + flags + ["true"], capture_output=True, text=True)
    if probe.returncode != 0:
        _fail("cannot make a private network namespace (unshare %s): %s"
              % (" ".join(flags), probe.stderr.strip() or "exit %d" % probe.returncode))
    env = dict(os.environ)
    env[_NETNS_FLAG] = "1"
    code = subprocess.call(["unshare"] + flags + [sys.executable] + sys.argv, env=env)
    sys.exit(code)


def start_wine(env=None):
    """Wine's server makes the programs' sockets, in its own network namespace:
    one left from another test program would put them in that one. So the
    server of the prefix is ended and started afresh here, and ends with us.
    A test with an X display starts it again with that display in env, as
    Wine's desktop keeps the display it was started with."""
    env = _host_env(env if env is not None else os.environ)
    subprocess.run(["wineserver", "-k"], env=env, capture_output=True)
    subprocess.run(["wineserver", "-w"], env=env, capture_output=True, timeout=30)
    # It goes into the background: no pipe of ours may stay open in it.
    r = subprocess.run(["wineserver", "-p"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if r.returncode != 0:
        _fail("cannot start Wine's server in the namespace (wineserver -p: exit %d)"
              % r.returncode)
    import atexit
    if not getattr(start_wine, "registered", False):
        atexit.register(lambda: subprocess.run(["wineserver", "-k"], env=env, capture_output=True))
        start_wine.registered = True
    # The first program of a server starts Wine's own services, which keep
    # its standard output: a start of nothing here, so that they keep no
    # pipe of a test's host open.
    r = subprocess.run(["wine", "cmd", "/c", "exit", "0"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    if r.returncode != 0:
        _fail("Wine cannot start a program in the namespace (wine cmd: exit %d)" % r.returncode)


def _in_netns_setup():
    if os.environ.get(_NETNS_FLAG) == "1" and not getattr(_in_netns_setup, "done", False):
        _setup_loopback()
        if windows():
            start_wine()
        _in_netns_setup.done = True


def main():
    """Enters the namespace, sets up loopback, and runs unittest.main()."""
    enter_netns()
    _in_netns_setup()
    unittest.main(verbosity=2)


def dist():
    path = os.environ.get("NIMBUS_DIST")
    if not path:
        here = os.path.dirname(os.path.abspath(__file__))
        path = os.path.join(here, "..", "..", "build", "dist")
    path = os.path.abspath(path)
    if not os.path.isfile(os.path.join(path, _program())):
        raise AssertionError("no %s in %s (build first; NIMBUS_DIST names the dist folder)"
                             % (_program(), path))
    return path


def wait_until(predicate, timeout, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(0.05)


def build_dir():
    path = os.environ.get("NIMBUS_BUILD")
    return os.path.abspath(path) if path else os.path.dirname(dist())


def probe_plugin():
    path = os.path.join(build_dir(), "host-test", "probe.so")
    if not os.path.isfile(path):
        raise AssertionError("no probe plug-in at %s (build the host_probe target)" % path)
    return path


def _copy_dist(target, channels_text=None, extra_plugins=()):
    source = dist()
    for name in (_program(), _core_library()):
        shutil.copy2(os.path.join(source, name), os.path.join(target, name))
    if windows():
        for name in os.listdir(source):
            if name.lower().endswith(".dll") and name != _core_library():
                shutil.copy2(os.path.join(source, name), os.path.join(target, name))
    plugins = os.path.join(source, "Plugins")
    if os.path.isdir(plugins):
        shutil.copytree(plugins, os.path.join(target, "Plugins"), symlinks=True)
    os.makedirs(os.path.join(target, "Plugins"), exist_ok=True)
    for plugin in extra_plugins:
        shutil.copy2(plugin, os.path.join(target, "Plugins", os.path.basename(plugin)))
    media = os.path.join(source, "media")
    if os.path.isdir(media):
        os.symlink(media, os.path.join(target, "media"))
    if channels_text is not None:
        with open(os.path.join(target, "channels.ini"), "w") as f:
            f.write(channels_text)
    elif os.path.isfile(os.path.join(source, "channels.ini")):
        shutil.copy2(os.path.join(source, "channels.ini"), os.path.join(target, "channels.ini"))


def _settings_file(settings):
    lines = ["[Nimbusrelayer]"] + ["%s=%s" % (k, v) for k, v in settings.items()]
    return "\n".join(lines) + "\n"


def run_dvbcore(args, timeout=30, stdin="", channels_text=None, settings=None,
                extra_plugins=(), env=None):
    """Runs dvbcore once in a fresh copy of dist; returns CompletedProcess."""
    _in_netns_setup()
    folder = tempfile.mkdtemp(prefix="dvbcore-")
    full_env = dict(os.environ)
    full_env.update(env or {})
    full_env = _host_env(full_env)
    try:
        _copy_dist(folder, channels_text, extra_plugins)
        if settings is not None:
            with open(os.path.join(folder, "Settings.ini"), "w") as f:
                f.write(_settings_file(settings))
        return subprocess.run(_host_argv(folder) + list(args), input=stdin,
                              capture_output=True, text=True, timeout=timeout, cwd=folder,
                              env=full_env)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


_STATUS_FIELD = re.compile(r'(\w+)=("([^"]*)"|\S+)')


def parse_status(line):
    """'status: channel=1 name="Test Card" packs=3 ...' -> dict."""
    fields = {}
    for m in _STATUS_FIELD.finditer(line[len("status:"):]):
        key, raw, quoted = m.group(1), m.group(2), m.group(3)
        if quoted is not None:
            fields[key] = quoted
        else:
            try:
                fields[key] = int(raw)
            except ValueError:
                fields[key] = raw
    return fields


class Host:
    def __init__(self, settings=None, args=(), channel=None, pace="realtime", headless=True,
                 settings_text=None, channels_text=None, env=None, start=True,
                 wait_ready=True, extra_plugins=()):
        _in_netns_setup()
        self.folder = tempfile.mkdtemp(prefix="dvbcore-")
        self.process = None
        self.stdout_lines = []
        self.stderr_lines = []
        self._cond = threading.Condition()
        self._readers = []
        self.returncode = None
        _copy_dist(self.folder, channels_text, extra_plugins)
        if settings_text is not None or settings is not None:
            text = settings_text if settings_text is not None else _settings_file(settings)
            with open(os.path.join(self.folder, "Settings.ini"), "w") as f:
                f.write(text)
        self.argv = _host_argv(self.folder)
        if headless:
            self.argv.append("--headless")
        if channel is not None:
            self.argv += ["--channel", str(channel)]
        if pace:
            self.argv += ["--pace", pace]
        self.argv += list(args)
        self.env = dict(os.environ)
        if env:
            self.env.update(env)
        self.env = _host_env(self.env)
        if start:
            self.start(wait_ready)

    # -- process -----------------------------------------------------------
    def start(self, wait_ready=True):
        self.process = subprocess.Popen(self.argv, cwd=self.folder, env=self.env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, bufsize=1)
        for stream, lines in ((self.process.stdout, self.stdout_lines),
                              (self.process.stderr, self.stderr_lines)):
            t = threading.Thread(target=self._read, args=(stream, lines), daemon=True)
            t.start()
            self._readers.append(t)
        if wait_ready:
            self.wait_line(r"^tuned: \d+", stream="stdout", timeout=20)

    def _read(self, stream, lines):
        for line in stream:
            with self._cond:
                lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def running(self):
        return self.process is not None and self.process.poll() is None

    def output(self, tail=40):
        with self._cond:
            out = self.stdout_lines[-tail:]
            err = self.stderr_lines[-tail:]
        return ("--- dvbcore stdout (last lines) ---\n%s\n--- dvbcore stderr (last lines) ---\n%s"
                % ("\n".join(out), "\n".join(err)))

    def command(self, text):
        if not self.running():
            raise AssertionError("dvbcore is not running (exit %s)\n%s"
                                 % (self.process.poll() if self.process else None, self.output()))
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()

    # -- waiting -----------------------------------------------------------
    def wait_line(self, pattern, stream="stderr", timeout=10, start=0):
        return self.wait_index(pattern, stream, timeout, start)[1]

    def wait_index(self, pattern, stream="stderr", timeout=10, start=0):
        """Like wait_line, but returns (index of the line, match)."""
        regex = re.compile(pattern)
        lines = self.stdout_lines if stream == "stdout" else self.stderr_lines
        deadline = time.monotonic() + timeout
        index = start
        with self._cond:
            while True:
                while index < len(lines):
                    m = regex.search(lines[index])
                    index += 1
                    if m:
                        return index - 1, m
                left = deadline - time.monotonic()
                if left <= 0 or (self.process.poll() is not None and
                                 not any(t.is_alive() for t in self._readers)):
                    break
                self._cond.wait(min(left, 0.2))
        raise AssertionError("no %s line matching %r within %.1f s\n%s"
                             % (stream, pattern, timeout, self.output()))

    def wait_for(self, predicate, timeout=10, what="condition"):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() >= deadline:
                raise AssertionError("timed out after %.1f s waiting for %s\n%s"
                                     % (timeout, what, self.output()))
            if not self.running():
                raise AssertionError("dvbcore ended (exit %s) while waiting for %s\n%s"
                                     % (self.process.poll(), what, self.output()))
            time.sleep(0.05)

    # -- commands ----------------------------------------------------------
    def status(self, timeout=5):
        start = len(self.stdout_lines)
        self.command("status")
        m = self.wait_line(r"^status: .*", stream="stdout", timeout=timeout, start=start)
        return parse_status(m.group(0))

    def tune(self, channel_id, timeout=10):
        start = len(self.stdout_lines)
        self.command("tune %d" % channel_id)
        self.wait_line(r"^tuned: %d$" % channel_id, stream="stdout", timeout=timeout, start=start)

    def settings(self, timeout=5):
        start = len(self.stdout_lines)
        self.command("settings")
        self.wait_line(r"^settings: ", stream="stdout", timeout=timeout, start=start)

    def stop(self, timeout=20):
        if self.process is None:
            return None
        if self.returncode is not None:
            return self.returncode
        if self.running():
            try:
                self.command("quit")
            except (BrokenPipeError, OSError, ValueError, AssertionError):
                pass
        return self._reap(timeout, "of quit")

    def wait_exit(self, timeout=30):
        return self._reap(timeout, "by itself")

    def _reap(self, timeout, how):
        """Waits for the exit; a hang is killed and a crash fails the test."""
        try:
            self.returncode = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError("dvbcore did not end %s within %.0f s\n%s"
                                 % (how, timeout, self.output()))
        for t in self._readers:
            t.join(5)
        if self.returncode < 0:
            raise AssertionError("dvbcore crashed (signal %d)\n%s"
                                 % (-self.returncode, self.output()))
        return self.returncode

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()
            self.returncode = self.process.returncode

    def close(self):
        try:
            self.stop()
        finally:
            self.kill()
            if self.process is not None:
                for stream in (self.process.stdin, self.process.stdout, self.process.stderr):
                    try:
                        stream.close()
                    except OSError:
                        pass
            shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is None:
            self.close()
        else:
            # Keep the first failure; still end the process and clean up.
            try:
                self.close()
            except AssertionError:
                pass
        return False
