"""The relayer's frame seen from the real host: its exports, its info record,
its message filter from start-up to close, and its channel-table reads at
each channel change."""

import os
import re
import subprocess
import unittest

import harness

PLUGIN = harness.library("Nimbusrelayer")
EXPORTS = {"DVBPLGGetInfo", "DVBPLGInit", "DVBPLGCall", "DVBPLGClose"}
# What the Windows DLL may import: the system's own DLLs and the host's core.
WINDOWS_IMPORTS = {"kernel32.dll", "user32.dll", "comctl32.dll", "ws2_32.dll", "iphlpapi.dll",
                   "msvcrt.dll", "dvbcore.dll"}


def defined_dynamic_symbols(path):
    if harness.windows():
        # The DLL's export table: "[   0] NAME" lines after "[Ordinal/Name Pointer] Table".
        out = subprocess.run(["i686-w64-mingw32-objdump", "-p", path], capture_output=True,
                             text=True, check=True).stdout
        table = out.partition("[Ordinal/Name Pointer] Table")[2].split("\n\n")[0]
        return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)$", table, re.M))
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True,
                         check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


class PluginFrameTest(unittest.TestCase):
    def test_exports_exactly_the_four_entry_points(self):
        path = os.path.join(harness.dist(), "Plugins", PLUGIN)
        self.assertEqual(defined_dynamic_symbols(path), EXPORTS)
        if harness.windows():
            # The runtimes are linked in: no DLL beyond the system's and the host's.
            out = subprocess.run(["i686-w64-mingw32-objdump", "-p", path], capture_output=True,
                                 text=True, check=True).stdout
            imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", out)}
            self.assertTrue(imports, "no import table read")
            self.assertLessEqual(imports, WINDOWS_IMPORTS)

    def test_list_plugins_prints_the_info_record(self):
        result = harness.run_dvbcore(["--list-plugins"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn('plugin: %s 257 49218 0 "Live Nimbusrelayer"' % PLUGIN,
                      result.stdout.splitlines())

    def test_once_plays_to_the_end_and_closes_the_plugin(self):
        result = harness.run_dvbcore(["--headless", "--once", "--pace", "fast", "--channel", "1"],
                                     timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        err = result.stderr
        added = re.search(r"event: add filter 0x4001 handle (\d+)", err)
        self.assertIsNotNone(added, "the relayer registered no message filter:\n" + err[-2000:])
        removed = err.find("event: del filter handle %s\n" % added.group(1))
        closed = err.find("event: closed plug-in")
        self.assertNotEqual(removed, -1, "the message filter was never removed")
        self.assertNotEqual(closed, -1, "the plug-in was never closed")
        # The filter goes during the close, after the close request.
        self.assertLess(err.find("event: message 0x80000001"), removed)
        self.assertLess(removed, closed)
        self.assertIn("event: end of source", err)

    def test_with_everything_on_the_data_filter_goes_before_the_message_filter(self):
        settings = {"AlwaysBroadcast": 1, "EnableXNS": 1, "EnableHTTP": 1}
        result = harness.run_dvbcore(["--headless", "--once", "--pace", "fast", "--channel", "1"],
                                     timeout=60, settings=settings)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        err = result.stderr
        message = re.search(r"event: add filter 0x4001 handle (\d+)", err)
        data = re.search(r"event: add filter 0x4000 handle (\d+)", err)
        self.assertIsNotNone(message, err[-2000:])
        self.assertIsNotNone(data, "the broadcast did not start:\n" + err[-2000:])
        # Start-up registers the message filter before the broadcast starts.
        self.assertLess(message.start(), data.start())
        # Close: the broadcast's data filter first, then the message filter.
        data_gone = err.find("event: del filter handle %s\n" % data.group(1))
        message_gone = err.find("event: del filter handle %s\n" % message.group(1))
        self.assertNotEqual(data_gone, -1, "the data filter was never removed")
        self.assertLess(err.find("event: message 0x80000001"), data_gone)
        self.assertLess(data_gone, message_gone)

    def test_each_channel_change_end_rereads_the_channel_table(self):
        with harness.Host(channel=1) as host:
            # The first tune at start-up was read already.
            host.wait_line(r"event: params 0x203B00 count \d+ current 0", timeout=10)
            start = len(host.stderr_lines)
            host.tune(4)
            end = host.wait_line(r"event: message 0x80000101", start=start)
            self.assertIsNotNone(end)
            # Index 3 is channel 4, the fourth of the list.
            host.wait_line(r"event: params 0x203B00 count \d+ current 3", start=start)
            self.assertEqual(host.status()["channel"], 4)
            self.assertEqual(host.stop(), 0)

    def test_close_without_settings_file_writes_none(self):
        # The settings are read, never written, without the window's OK.
        with harness.Host(settings_text="") as host:
            os.remove(os.path.join(host.folder, "Settings.ini"))
            self.assertEqual(host.stop(), 0)
            self.assertFalse(os.path.exists(os.path.join(host.folder, "Settings.ini")))


if __name__ == "__main__":
    harness.main()
