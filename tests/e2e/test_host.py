# ctest-labels: concurrency
"""The host program: plug-in loading, playing, tuning, closing, bad input.

Most checks use the host's own probe plug-in (build/host-test/probe.so), which
prints what the host does to a plug-in; the relayer is loaded beside it.
"""

import os
import re
import signal
import subprocess
import tempfile
import unittest

import harness

def sample_packs(name):
    """Packs of a DVD-form sample: the file is made of 2048-byte packs."""
    size = os.path.getsize(os.path.join(harness.dist(), "media", name))
    return size // 2048


def probe_lines(host, start=0):
    return [line for line in host.stderr_lines[start:] if line.startswith("probe: ")]


def find_index(lines, pattern, start=0):
    regex = re.compile(pattern)
    for i in range(start, len(lines)):
        if regex.search(lines[i]):
            return i
    raise AssertionError("no line matching %r after line %d in:\n%s"
                         % (pattern, start, "\n".join(lines[start:])))


def one_channel(source, name="Only", extra=""):
    return ("[Channels]\nCount=2\n"
            "[Channel1]\nId=1\nName=%s\nSource=%s\nVideo=1\nAudio=1\nAudioCodings=0\n"
            "Signal=80\n%s"
            "[Channel2]\nId=2\nName=Good\nSource=media/radio_tone.mpg\nAudio=1\n"
            "AudioCodings=0\nSignal=60\n" % (name, source, extra))


class PluginLoading(unittest.TestCase):
    def test_list_plugins_prints_each_info_record(self):
        r = harness.run_dvbcore(["--list-plugins"], extra_plugins=[harness.probe_plugin()])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertIn('plugin: Nimbusrelayer.so 257 49218 0 "Live Nimbusrelayer"', lines)
        self.assertIn('plugin: probe.so 1 2 0 "Host Probe"', lines)

    def test_a_file_that_is_no_plugin_is_named_and_skipped(self):
        with tempfile.TemporaryDirectory() as folder:
            fake = os.path.join(folder, "not_a_plugin.so")
            with open(fake, "w") as f:
                f.write("not a library\n")
            r = harness.run_dvbcore(["--list-plugins"], extra_plugins=[fake])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Live Nimbusrelayer", r.stdout)
        self.assertRegex(r.stderr, r"not_a_plugin\.so: cannot load the plug-in")


class Playing(unittest.TestCase):
    def test_once_fast_plays_the_sample_to_the_end_then_closes(self):
        packs = sample_packs("test_card.mpg")
        with harness.Host(args=["--once"], pace="fast", wait_ready=False,
                          extra_plugins=[harness.probe_plugin()]) as host:
            self.assertEqual(host.wait_exit(30), 0, host.output())
            err = host.stderr_lines
            end = find_index(err, r"^event: end of source after %d packs in \d+ us$" % packs)
            close_request = find_index(err, r"^event: message 0x80000001 to 2 filter", end)
            self.assertLess(close_request, find_index(err, r"^event: closed plug-in Nimbusrelayer\.so"))
            self.assertLess(close_request, find_index(err, r"^probe: close main=1 packs=%d bad=0 "
                                                      r"scr_backwards=0 pts_backwards=0" % packs))
            # The close request reached the probe on the main (UI) thread.
            find_index(err, r"^probe: message 0x80000001 value 0 main=1")

    def test_a_looping_file_keeps_its_clocks_running_forward(self):
        packs = sample_packs("test_card.mpg")
        with harness.Host(pace="fast", extra_plugins=[harness.probe_plugin()]) as host:
            host.wait_for(lambda: host.status()["packs"] > 3 * packs, 30, "three loops")
            self.assertEqual(host.stop(), 0)
            m = host.wait_line(r"^probe: close main=1 packs=(\d+) bad=0 scr_backwards=0 "
                               r"pts_backwards=0 violations=0")
            self.assertGreater(int(m.group(1)), 3 * packs)

    def test_realtime_pace_follows_the_clock(self):
        # Test Card runs at about 4.4 Mbit/s: some 260 packs a second.
        with harness.Host() as host:
            host.wait_line(r"^status: ")
            first = host.wait_line(r"^status: .*packs=(\d+)", start=len(host.stderr_lines))
            second = host.wait_line(r"^status: .*packs=(\d+)", start=len(host.stderr_lines))
            per_second = int(second.group(1)) - int(first.group(1))
            self.assertGreater(per_second, 150, host.output())
            self.assertLess(per_second, 400, host.output())
            status = host.status()
            self.assertEqual((status["channel"], status["name"], status["signal"]),
                             (1, "Test Card", 1))


class Tuning(unittest.TestCase):
    def test_plugins_first_then_the_first_channel_with_change_begin_and_end(self):
        with harness.Host(channel=2, extra_plugins=[harness.probe_plugin()]) as host:
            init, _ = host.wait_index(r"^event: initialised plug-in probe\.so")
            host.wait_index(r"^event: initialised plug-in Nimbusrelayer\.so")
            begin, _ = host.wait_index(r"^probe: message 0x80000100 value 2", start=init)
            end, _ = host.wait_index(r"^probe: message 0x80000101 value 2", start=begin)
            host.wait_index(r'^probe: table count=104 current=1 name="Cinema AC3" video=1 '
                            r'audio=1 track=0 coding=2', start=end)
            host.wait_index(r"^probe: init version=0x5000000 window=0 main=1")

    def test_tune_shows_change_begin_and_end_and_the_refreshed_table_to_every_plugin(self):
        with harness.Host(extra_plugins=[harness.probe_plugin()]) as host:
            self.assertEqual(host.status()["msg_filters"], 2)  # the relayer's and the probe's
            start = len(host.stderr_lines)
            host.tune(4)
            begin, _ = host.wait_index(r"^event: message 0x80000100 to 2 filter", start=start)
            end, _ = host.wait_index(r"^event: message 0x80000101 to 2 filter", start=begin)
            err = host.stderr_lines
            # Each plug-in read the table while handling the change end: the
            # current index is Radio Tone's.
            reads = [l for l in err[begin:end] if l == "event: params 0x203B00 count 104 current 3"]
            self.assertGreaterEqual(len(reads), 2, "\n".join(err[start:end + 1]))
            host.wait_index(r'^probe: table count=104 current=3 name="Radio Tone" video=0 '
                            r'audio=1 track=0 coding=0', start=begin)
            status = host.status()
            self.assertEqual((status["channel"], status["name"]), (4, "Radio Tone"))
            host.wait_for(lambda: host.status()["signal"] == 1, 5, "signal on Radio Tone")

    def test_plugins_tune_by_message_and_by_tuning_data(self):
        env = {"PROBE_CALLS": "switch:2,tp:3,tuner,tp:0"}
        with harness.Host(extra_plugins=[harness.probe_plugin()], env=env,
                          settings={"EnableHTTP": 0}) as host:
            start = len(host.stdout_lines)
            host.settings()
            host.wait_line(r"^tuned: 2$", stream="stdout", start=start)
            # The tuning codes: when code 0x18 returns, the table and the
            # tuner record already show the new channel.
            start = len(host.stderr_lines)
            host.settings()
            table, _ = host.wait_index(r'^probe: table count=104 current=2 name="Silent Picture"',
                                       start=start)
            tuner, _ = host.wait_index(r"^probe: tuner signal=1 level=70$", start=table)
            host.wait_index(r"^probe: call tp:3 main=1$", start=tuner)
            start = len(host.stderr_lines)
            host.settings()
            host.wait_line(r"^probe: tuner signal=1 level=70$", start=start)
            host.wait_line(r"^probe: call tuner main=1$", start=start)
            # Tuning data without the magic changes nothing.
            start = len(host.stderr_lines)
            host.settings()
            host.wait_line(r"^event: params 0x18 tune 0$", start=start)
            self.assertEqual(host.status()["channel"], 3)

    def test_core_version_reaches_the_plugins(self):
        with harness.Host(args=["--core-version", "04000000"],
                          extra_plugins=[harness.probe_plugin()]) as host:
            host.wait_line(r"^probe: init version=0x4000000 ")


class FilterPromise(unittest.TestCase):
    def test_a_data_filter_may_remove_itself_from_inside_its_call(self):
        with harness.Host(pace="fast", extra_plugins=[harness.probe_plugin()],
                          env={"PROBE_MODE": "selfremove"}) as host:
            host.wait_line(r"^probe: data filter removed itself after 50 packs$")
            packs = host.status()["packs"]
            host.wait_for(lambda: host.status()["packs"] > packs + 1000, 10, "more packs")
            self.assertEqual(host.stop(), 0)
            host.wait_line(r"^probe: close main=1 packs=50 .* violations=0$")

    def test_a_removed_filter_is_never_called_again(self):
        for pace in ("fast", "realtime"):
            with harness.Host(pace=pace, extra_plugins=[harness.probe_plugin()],
                              env={"PROBE_MODE": "churn"}) as host:
                host.wait_line(r"^probe: churn done rounds=200 violations=0$", timeout=30)
                self.assertEqual(host.stop(), 0)


class Exit(unittest.TestCase):
    def test_signals_and_end_of_input(self):
        for how in ("SIGINT", "SIGTERM", "eof then SIGTERM"):
            with harness.Host(extra_plugins=[harness.probe_plugin()]) as host:
                if how.startswith("eof"):
                    host.process.stdin.close()
                    # Still running: two more status lines come after the end of input.
                    start = len(host.stderr_lines)
                    host.wait_line(r"^status: ", start=start)
                    host.wait_line(r"^status: ", start=len(host.stderr_lines))
                    self.assertTrue(host.running())
                host.process.send_signal(signal.SIGINT if how == "SIGINT" else signal.SIGTERM)
                self.assertEqual(host.wait_exit(20), 0, how)
                err = host.stderr_lines
                request = find_index(err, r"^probe: message 0x80000001 value 0 main=1")
                find_index(err, r"^probe: close main=1 ", request)
                find_index(err, r"^event: closed plug-in Nimbusrelayer\.so", request)


class Window(unittest.TestCase):
    def test_with_a_display_the_plugins_get_the_main_window(self):
        read_end, write_end = os.pipe()
        try:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                     "800x600x24", "-nolisten", "tcp"], pass_fds=[write_end],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError as e:
            self.fail("cannot start Xvfb: %s" % e)
        os.close(write_end)
        try:
            number = b""
            with os.fdopen(read_end, "rb") as f:
                number = f.readline().strip()
            self.assertTrue(number, "Xvfb did not report its display")
            env = {"DISPLAY": ":" + number.decode(),
                   # fontconfig's cache is suppressed as a leak; its summary
                   # is no report.
                   "LSAN_OPTIONS": os.environ.get("LSAN_OPTIONS", "") + ":print_suppressions=0"}
            with harness.Host(headless=False, env=env,
                              extra_plugins=[harness.probe_plugin()]) as host:
                host.wait_line(r"^probe: init version=0x5000000 window=1 main=1$")
                host.tune(3)
                start = len(host.stderr_lines)
                host.settings()
                host.wait_line(r"^probe: call main=1$", start=start)
                self.assertEqual(host.stop(), 0)
                request = find_index(host.stderr_lines, r"^probe: message 0x80000001 .* main=1")
                find_index(host.stderr_lines, r"^probe: close main=1 ", request)
        finally:
            xvfb.terminate()
            xvfb.wait(10)


class BadInput(unittest.TestCase):
    def test_broken_channel_lists_give_one_line_naming_the_file(self):
        cases = [
            ("missing", None, ["--channels", "nowhere.ini"], "nowhere.ini"),
            ("garbage", "this is not a profile\n", [], "channels.ini: line 1"),
            ("empty", "", [], "channels.ini: no [Channels]"),
            ("unknown first channel", one_channel("media/test_card.mpg"),
             ["--channel", "77"], "channels.ini: no channel with id 77"),
        ]
        for what, text, args, expected in cases:
            if text is None:
                r = harness.run_dvbcore(["--headless"] + args)
            else:
                r = harness.run_dvbcore(["--headless"] + args, channels_text=text)
            self.assertEqual(r.returncode, 2, what)
            lines = r.stderr.splitlines()
            self.assertEqual(len(lines), 1, "%s: %r" % (what, r.stderr))
            self.assertIn(expected, lines[0], what)
            self.assertTrue(lines[0].startswith("dvbcore: "), what)

    def test_bad_command_lines(self):
        for args in (["--pace", "slow"], ["--channel", "x"], ["--core-version", "zz"],
                     ["--bogus"], ["--channels"]):
            r = harness.run_dvbcore(["--headless"] + args)
            self.assertEqual(r.returncode, 2, args)
            self.assertIn("usage: dvbcore", r.stderr, args)

    def test_a_source_that_fails_shows_no_signal_and_names_the_file(self):
        cases = [
            ("missing file", "media/missing.mpg", None, r"missing\.mpg: cannot open"),
            ("empty file", "empty.mpg", b"", r"empty\.mpg: empty file"),
            ("not a program stream", "text.mpg", b"hello world\n" * 5000,
             r"text\.mpg: not an MPEG program stream"),
            ("long noise", "noise.mpg", bytes(range(7, 251)) * 9000,
             r"noise\.mpg: not an MPEG program stream"),
            ("a folder", "media", None, r"media: is a folder"),
            ("command without output", "exec:true", None, r"exec:true: empty: no data"),
        ]
        for what, source, content, error in cases:
            host = harness.Host(channels_text=one_channel(source), start=False)
            with host:
                if content is not None:
                    with open(os.path.join(host.folder, source), "wb") as f:
                        f.write(content)
                host.start()
                m = host.wait_line(r"^dvbcore: .*%s" % error, timeout=10)
                self.assertIn(host.folder if not source.startswith("exec:") else source,
                              m.group(0), what)
                status = host.status()
                self.assertEqual((status["channel"], status["signal"]), (1, 0), what)
                # The host stays usable: another channel plays.
                host.tune(2)
                host.wait_for(lambda: host.status()["signal"] == 1, 5, "signal on channel 2")
                self.assertEqual(host.stop(), 0, what)
                self.assertEqual(len([l for l in host.stderr_lines if l.startswith("dvbcore: ")]),
                                 1, what)

    def test_once_with_a_failing_source_closes_and_exits_1(self):
        host = harness.Host(channels_text=one_channel("media/missing.mpg"), args=["--once"],
                            wait_ready=False, extra_plugins=[harness.probe_plugin()])
        with host:
            self.assertEqual(host.wait_exit(20), 1)
            find_index(host.stderr_lines, r"^probe: close main=1 ")

    def test_an_exec_source_plays_and_stops_with_a_switch(self):
        source = "exec:cat media/radio_tone.mpg"
        with harness.Host(channels_text=one_channel(source, "Piped"), pace="fast",
                          extra_plugins=[harness.probe_plugin()]) as host:
            host.wait_for(lambda: host.status()["packs"] > 2 * sample_packs("radio_tone.mpg"),
                          20, "the command's output, looped")
            host.tune(2)
            self.assertEqual(host.stop(), 0)
            host.wait_line(r"^probe: close main=1 packs=\d+ bad=0 ")

    def test_bad_commands_are_answered_and_the_host_goes_on(self):
        with harness.Host() as host:
            for command, answer in (("tune 999", "error: no channel 999"),
                                    ("tune x", "error: no channel x"),
                                    ("frobnicate", 'error: unknown command "frobnicate"'),
                                    ("x" * 10000, "error: command line too long")):
                start = len(host.stdout_lines)
                host.command(command)
                host.wait_line("^" + re.escape(answer), stream="stdout", start=start)
            self.assertEqual(host.status()["channel"], 1)
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    harness.main()
