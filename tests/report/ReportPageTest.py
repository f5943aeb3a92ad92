#!/usr/bin/python3
"""scripts/report against report folders: the fixture run in run/ and
variants of it made here, then the pages rendered by headless Chromium.

    ReportPageTest.py ReportScriptTest    the page, its images and its errors
    ReportPageTest.py ReportBrowserTest   the charts as the browser draws them

The browser half exits 77 (skipped) when no chromium is installed.
"""
import base64
import csv
import html
import html.parser
import importlib.machinery
import importlib.util
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "report")
FIXTURE = os.path.join(HERE, "run")
CHARTS = 8
# A drawn line is saturated colour; axes, grid and text are black or grey.
SATURATION = 60
MIN_INK_PX = 20
BROWSER_SECONDS = 120

try:
    from PIL import Image
except ImportError:  # the report's interpreter has it with the plotting library
    Image = None


def report(folder, *args):
    return subprocess.run([SCRIPT, folder, *args], capture_output=True, text=True, timeout=120)


def ink(image, box=None):
    """Pixels of saturated colour in the image (or the box of it)."""
    if box:
        image = image.crop(box)
    return sum(1 for r, g, b in image.convert("RGB").getdata() if max(r, g, b) - min(r, g, b) >= SATURATION)


class PageParts(html.parser.HTMLParser):
    """The charts (title, PNG bytes or None) and the notes of a page."""

    def __init__(self, text):
        super().__init__()
        self.charts, self.notes, self._where, self._title = [], [], None, None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "figure" and "chart" in (attrs.get("class") or ""):
            self.charts.append([None, None])
        elif tag == "h3" and self.charts:
            self._where = "title"
        elif tag == "img" and self.charts:
            self.charts[-1][1] = base64.b64decode(attrs["src"].split("base64,", 1)[1], validate=True)
        elif tag == "li":
            self._where = "note"

    def handle_endtag(self, tag):
        if tag in ("h3", "li"):
            self._where = None

    def handle_data(self, data):
        if self._where == "title":
            self.charts[-1][0] = data
        elif self._where == "note":
            self.notes.append(data)


def copy_fixture(parent, name="run"):
    folder = os.path.join(parent, name)
    shutil.copytree(FIXTURE, folder)
    return folder


def edit_series(folder, change):
    """Rewrites series.csv through change(header, rows) -> (header, rows)."""
    path = os.path.join(folder, "series.csv")
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    header, rows = change(rows[0], rows[1:])
    with open(path, "w", newline="") as f:
        csv.writer(f, lineterminator="\n").writerows([header] + rows)


def edit_summary(folder, change):
    path = os.path.join(folder, "summary.json")
    with open(path) as f:
        document = json.load(f)
    change(document)
    with open(path, "w") as f:
        json.dump(document, f)


def blank_column(name):
    def change(header, rows):
        i = header.index(name)
        return header, [r[:i] + [""] + r[i + 1:] for r in rows]
    return change


def drop_columns(*names):
    def change(header, rows):
        keep = [i for i, n in enumerate(header) if n not in names]
        return [header[i] for i in keep] + ["queue_depth"], [[r[i] for i in keep] + ["7"] for r in rows]
    return change


def first_rows(n):
    return lambda header, rows: (header, rows[:n])


def remove(path):
    def change(document):
        *parents, last = path.split(".")
        for p in parents:
            document = document[p]
        del document[last]
    return change


def before_load_shapes(folder):
    """A folder as testers wrote them before load shapes: no late, skipped or
    interval columns, no shape, target or late figures in the summary."""
    edit_series(folder, drop_columns("documents_late", "documents_skipped", "load_interval_s"))
    for path in ("load", "documents.system_per_second", "documents.target_per_second", "documents.late",
                 "documents.skipped"):
        edit_summary(folder, remove(path))


def flooded(folder):
    def no_interval(header, rows):
        at = header.index("load_interval_s")
        return header, [r[:at] + ["0"] + r[at + 1:] for r in rows]
    edit_series(folder, no_interval)

    def change(summary):
        summary["load"].update(description="flood", interval_s=0, ramp_per_s=0, registrations=1)
        summary["documents"]["target_per_second"] = None
    edit_summary(folder, change)


def single_row(folder):
    edit_series(folder, first_rows(1))


def empty_percentile(folder):
    edit_series(folder, blank_column("registration_p99_s"))


class ReportScriptTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="report-test-")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def page(self, folder):
        result = report(folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        path = result.stdout.strip()
        self.assertEqual(path, os.path.join(folder, "report.html"))
        with open(path, encoding="utf-8") as f:
            return f.read()

    def test_fixture_page_has_every_chart_drawn_and_the_figures(self):
        text = self.page(copy_fixture(self.work))
        parts = PageParts(text)
        self.assertEqual(parts.notes, [])
        self.assertEqual(len(parts.charts), CHARTS)
        for title, png in parts.charts:
            with self.subTest(chart=title):
                self.assertIsNotNone(png, "no image")
                image = Image.open(io.BytesIO(png))
                self.assertEqual(image.format, "PNG")
                self.assertGreaterEqual(image.size, (600, 250))
                self.assertGreater(ink(image), 200, "no line drawn")
        # Figures of the summary: counts, a rate, the latencies in ms and a failure.
        for figure in ("402,825", "10,051.2 /s", "<th>registration</th><td>962</td><td>19.6</td>",
                       "<th>document failed</th><td>4</td>", "57.4 MiB",
                       # The shape, and the target rate beside the achieved one.
                       "<th>shape</th><td>interval 0.017 s, ramp 20/s, registrations 4</td>",
                       "<th>interval</th><td>0.017 s</td>", "<th>from</th><td>settings</td>",
                       "<th>SYSTEM per second</th><td>10,041.6 /s</td>",
                       "<th>SYSTEM per second targeted (connected at the stop / interval)</th><td>11,294.1 /s</td>",
                       "<th>late (sent after they were due)</th><td>425</td>",
                       "<th>skipped (never sent)</th><td>39</td>"):
            self.assertTrue(figure in text, f"{figure!r} not in the page")
        # Self-contained: nothing loaded from elsewhere, no script.
        self.assertFalse("<script" in text)
        self.assertIsNone(re.search(r"(src|href)=\"(https?:)?//", text))

    def test_folders_that_lack_something_still_render_and_say_what(self):
        cases = [
            # (name, edit, charts with an image, notes expected on the page)
            ("empty percentile column", empty_percentile, CHARTS, ["p99: not drawn, no value in any second"]),
            ("single row", single_row, CHARTS - 1, []),  # no offline acknowledgement in the first second
            ("header only", lambda d: edit_series(d, first_rows(0)), 0, ["has no rows"]),
            ("columns missing, one added",
             lambda d: edit_series(d, drop_columns("connected_agents", "documents_acknowledged")), CHARTS,
             ["no column connected_agents, documents_acknowledged",
              "delivered (acknowledged): not drawn, column documents_acknowledged missing"]),
            ("members missing, one added",
             lambda d: [edit_summary(d, remove(p)) for p in ("connects", "latency_seconds.offline_ack",
                                                             "memory.open_files_max", "threads")]
             + [edit_summary(d, lambda s: s.update(observer={"total": {"system": 12}}))], CHARTS,
             ["summary.json has no threads, connects, memory.open_files_max, latency_seconds.offline_ack",
              "observer.total.system</th><td>12</td>"]),
            ("no series", lambda d: os.remove(os.path.join(d, "series.csv")), 0, ["No series.csv in the folder"]),
            # Only the late and skipped chart has nothing to draw.
            ("before load shapes", before_load_shapes, CHARTS - 1,
             ["no column documents_late, documents_skipped, load_interval_s",
              "target SYSTEM (connected / interval): not drawn, column load_interval_s missing",
              "late: not drawn, column documents_late missing",
              "summary.json has no load, documents.system_per_second, documents.target_per_second, "
              "documents.late, documents.skipped"]),
            ("flooded", flooded, CHARTS,
             ["target SYSTEM (connected / interval): not drawn, no interval in force (the run flooded)",
              "<th>interval</th><td>every turn (0)</td>", "<td>none: no interval (flood)</td>"]),
            # The percentiles of the buckets, as the tester takes them (a
            # fleet's merged ones have no others), and buckets that are none.
            ("latency buckets", lambda d: edit_summary(d, lambda s: s["latency_seconds"]["registration"].update(
                buckets=[[0.02048, 900], [0.131072, 62]])), CHARTS,
             ["<th>registration</th><td>962</td><td>20.5</td><td>20.5</td><td>131</td><td>164</td>"]),
            ("garbage buckets", lambda d: edit_summary(d, lambda s: s["latency_seconds"]["connect"].update(
                buckets=[[0.02048, "x"]])), CHARTS,
             ["latency_seconds.connect: a bucket count is not a whole number: &#x27;x&#x27;; its percentiles "
              "are shown as written", "<th>connect</th><td>999</td><td>13.5</td>"]),
            ("no summary", lambda d: os.remove(os.path.join(d, "summary.json")), CHARTS,
             ["No summary.json in the folder"]),
            ("second repeated", lambda d: edit_series(d, lambda h, r: (h, r[:5] + r[4:])), CHARTS,
             ["1 row(s) repeat the elapsed time of an earlier row"]),
            ("truncated last row", lambda d: edit_series(d, lambda h, r: (h, r[:-1] + [r[-1][:5]])), CHARTS,
             ["1 row(s) have fewer fields than the header"]),
        ]
        for name, edit, images, expected in cases:
            with self.subTest(case=name):
                folder = copy_fixture(self.work, name.replace(" ", "-"))
                edit(folder)
                text = self.page(folder)
                parts = PageParts(text)
                drawn = [title for title, png in parts.charts if png]
                self.assertEqual(len(drawn), images, drawn)
                for png in (png for _, png in parts.charts if png):
                    self.assertGreater(ink(Image.open(io.BytesIO(png))), MIN_INK_PX)
                for words in expected:
                    self.assertTrue(words in text, f"{words!r} not in the page")
                if images < CHARTS:
                    self.assertTrue(parts.notes or "No data for this chart" in text)

    def test_garbage_and_missing_files_are_exit_code_2(self):
        def write(name, content):
            def edit(folder):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(content)
            return edit

        def empty(folder):
            for name in ("series.csv", "summary.json"):
                os.remove(os.path.join(folder, name))

        def nested(folder):
            # Deeper than the JSON reader recurses: an error, not a traceback.
            write("summary.json", b"[" * 100000)(folder)

        with open(os.path.join(FIXTURE, "series.csv"), "rb") as f:
            series = f.read()
        cases = [
            ("folder without the files", empty, "neither series.csv nor summary.json"),
            ("summary not JSON", write("summary.json", b"{\"agents\": 10,"), "summary.json is not JSON"),
            ("summary a list", write("summary.json", b"[1, 2]"), "holds no JSON object"),
            ("summary too deep", nested, "summary.json is not JSON"),
            ("series binary", write("series.csv", b"\x89PNG\r\n\x1a\n\x00\x00\xff\xfe"), "series.csv is not"),
            ("series without elapsed_s", write("series.csv", b"when,agents\n1,2\n"), "no elapsed_s column"),
            ("series with words in a number column",
             write("series.csv", series.replace(b"\n3,2026", b"\nthree,2026", 1)), "line 4, column elapsed_s"),
            ("series with a number that is not finite",
             write("series.csv", series.replace(b",200,4,53,", b",200,4,nan,", 1)), "column connected_agents"),
        ]
        for name, edit, message in cases:
            with self.subTest(case=name):
                folder = copy_fixture(self.work, name.replace(" ", "-"))
                edit(folder)
                earlier = os.path.join(folder, "report.html")
                with open(earlier, "w") as f:
                    f.write("earlier page")
                result = report(folder)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn(message, result.stderr)
                self.assertTrue(result.stderr.startswith("report: "), result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertEqual(result.stdout, "")
                with open(earlier) as f:
                    self.assertEqual(f.read(), "earlier page")
        result = report(os.path.join(self.work, "absent"))
        self.assertEqual(result.returncode, 2)
        self.assertIn("no such folder", result.stderr)

    def test_text_from_the_files_is_escaped(self):
        folder = copy_fixture(self.work, "run<b>&amp")
        edit_summary(folder, lambda s: s.update({
            "start": "<script>alert(1)</script>", "<img src=x onerror=alert(2)>": "<i>x</i>",
            "registrations": {**s["registrations"], "ok": "<u>many</u>"}}))
        text = self.page(folder)
        for raw in ("<script", "<img src=x", "<i>", "<u>", "run<b>"):
            self.assertFalse(raw in text, f"{raw!r} unescaped in the page")
        for escaped in ("&lt;script&gt;alert(1)&lt;/script&gt;", "&lt;img src=x onerror=alert(2)&gt;",
                        "&lt;u&gt;many&lt;/u&gt;", "run&lt;b&gt;&amp;amp"):
            self.assertTrue(escaped in text, f"{escaped!r} not in the page")

    def test_out_option_and_an_unwritable_page(self):
        folder = copy_fixture(self.work)
        out = os.path.join(self.work, "elsewhere.html")
        result = report(folder, "--out", out)
        self.assertEqual((result.returncode, result.stdout.strip()), (0, out), result.stderr)
        self.assertFalse(os.path.exists(os.path.join(folder, "report.html")))
        result = report(folder, "--out", os.path.join(self.work, "no-such-folder", "page.html"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot write", result.stderr)
        self.assertNotIn("Traceback", result.stderr)

    def test_rates_come_from_differences_of_the_cumulative_counters(self):
        loader = importlib.machinery.SourceFileLoader("report_script", SCRIPT)
        spec = importlib.util.spec_from_loader("report_script", loader)
        script = importlib.util.module_from_spec(spec)
        loader.exec_module(script)
        series = {"elapsed_s": [1, 2, 4, 5, 6], "a": [10, 30, 50, None, 80], "b": [0, 10, 10, 20, 20]}
        cases = [
            # The counters start at zero with the run; a gap in time is
            # spread over its seconds; an empty cell is a gap in the line and
            # the next rate spans it.
            (["a"], [10, 20, 10, None, 15]),
            (["a", "b"], [10, 30, 10, None, 20]),
        ]
        for columns, expected in cases:
            with self.subTest(columns=columns):
                self.assertEqual(script.per_second(series, columns), (expected, None))
        self.assertEqual(script.per_second(series, ["a", "c"]), (None, "column c missing"))
        # The target: connected agents over the interval, none where it flooded.
        shaped = {"connected_agents": [10, 20, None, 30], "load_interval_s": [0.5, 0, 2, 2]}
        self.assertEqual(script.target_rate(shaped), ([20, None, None, 15], None))
        shaped["load_interval_s"] = [0, 0, None, 0]
        self.assertEqual(script.target_rate(shaped), (None, "no interval in force (the run flooded)"))


def chromium():
    return shutil.which("chromium") or shutil.which("chromium-browser")


# Lists every chart of the page with where its image lies and whether the
# browser decoded it; appended to a copy of the page, after everything else,
# so the layout above it is the page's own.
PROBE = """<pre id="probe"></pre><script>
window.addEventListener("load", () => {
  const charts = [...document.querySelectorAll("figure.chart")].map(f => {
    const img = f.querySelector("img"), r = img ? img.getBoundingClientRect() : null;
    return {title: f.querySelector("h3").textContent, image: !!img,
            decoded: img ? img.complete && img.naturalWidth > 0 : false,
            box: r ? [r.left, r.top + window.scrollY, r.right, r.bottom + window.scrollY] : null};
  });
  document.getElementById("probe").textContent = JSON.stringify({
    width: window.innerWidth, height: document.documentElement.scrollHeight, charts});
});
</script>"""


class ReportBrowserTest(unittest.TestCase):
    WIDTH = 1400

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="report-browser-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def browse(self, url, *args):
        """Headless Chromium with a profile of its own, bounded in time; its
        helpers go with it (own process group)."""
        with tempfile.TemporaryDirectory(dir=self.work) as profile:
            argv = [chromium(), "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                    "--force-device-scale-factor=1", f"--user-data-dir={profile}", *args, url]
            process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       start_new_session=True)
            try:
                out, err = process.communicate(timeout=BROWSER_SECONDS)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.communicate()
                self.fail(f"chromium did not finish within {BROWSER_SECONDS} s")
            finally:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.assertEqual(process.returncode, 0, err.decode(errors="replace")[-2000:])
        return out.decode("utf-8", errors="replace")

    def rendered(self, name, edit):
        """Makes the page of a fixture variant, finds its charts in the DOM
        and takes a screenshot of the page as it is."""
        folder = copy_fixture(self.work, name)
        edit(folder)
        result = report(folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        page = result.stdout.strip()
        with open(page, encoding="utf-8") as f:
            text = f.read()
        probe_page = os.path.join(folder, "probe.html")
        with open(probe_page, "w", encoding="utf-8") as f:
            f.write(text.replace("</body>", PROBE + "</body>"))
        dom = self.browse("file://" + probe_page, f"--window-size={self.WIDTH},1000", "--dump-dom")
        found = re.search(r'<pre id="probe">(.*?)</pre>', dom, re.S)
        self.assertTrue(found and found.group(1), "the probe did not run:\n" + dom[-1000:])
        layout = json.loads(html.unescape(found.group(1)))
        shot = os.path.join(folder, "page.png")
        self.browse("file://" + page, f"--window-size={self.WIDTH},{layout['height']}", f"--screenshot={shot}")
        return layout, Image.open(shot)

    def check_charts(self, layout, screenshot, images):
        self.assertEqual(screenshot.width, layout["width"])
        drawn = [c for c in layout["charts"] if c["image"]]
        self.assertEqual(len(drawn), images, [c["title"] for c in layout["charts"]])
        for chart in drawn:
            with self.subTest(chart=chart["title"]):
                self.assertTrue(chart["decoded"], "the browser could not decode the image")
                left, top, right, bottom = (round(v) for v in chart["box"])
                self.assertGreaterEqual((right - left, bottom - top), (400, 150))
                self.assertLessEqual(bottom, screenshot.height)
                self.assertGreater(ink(screenshot, (left, top, right, bottom)), MIN_INK_PX,
                                   "nothing drawn where the chart is")

    def test_fixture_charts_are_drawn(self):
        layout, screenshot = self.rendered("full", lambda folder: None)
        self.check_charts(layout, screenshot, CHARTS)

    def test_charts_of_a_single_row_and_of_an_empty_percentile_column_are_drawn(self):
        for name, edit, images in (("single-row", single_row, CHARTS - 1),
                                   ("empty-percentile", empty_percentile, CHARTS)):
            with self.subTest(case=name):
                layout, screenshot = self.rendered(name, edit)
                self.check_charts(layout, screenshot, images)


if __name__ == "__main__":
    if Image is None:
        sys.exit("PIL is missing: run with /usr/bin/python3 after scripts/bootstrap (python3-matplotlib)")
    if "ReportBrowserTest" in sys.argv[1:] and not chromium():
        print("SKIPPED: chromium is not installed (scripts/bootstrap installs it)")
        sys.exit(77)
    unittest.main(verbosity=2)
