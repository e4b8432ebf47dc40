# SPDX-License-Identifier: GPL-3.0-or-later
"""Means for driving a real program on an X display as a person does, shared by the acceptance
test (tests/e2e/acceptance.py) and the program's benchmark (bench/app_bench.py), which find it
through PYTHONPATH (set by ctest and by bench/app_bench.sh).

- The mouse and keyboard are xdotool's: real X input events, the same a person's hands send.
- What the windows show is read through the accessibility bus (AT-SPI), the interface a screen
  reader uses: the text of labels and text boxes, whether a button is enabled, where a control
  sits on the screen. Qt publishes every widget there; the program has no test hook of its own.
- Sound is recorded from the monitor of a PulseAudio null sink with parec.
"""

import os
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


class Failure(AssertionError):
    pass


def wait_until(what, probe, timeout=15.0, interval=0.1):
    """Polls probe() until it gives a true value and returns that; fails naming `what`."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def check(condition, message):
    if not condition:
        raise Failure(message)


# Mouse and keyboard -------------------------------------------------------------------------------


class Hands:
    """xdotool on one display."""

    def __init__(self, env):
        self.env = env

    def _run(self, *args):
        return subprocess.run(
            ["xdotool", *args], env=self.env, check=True, capture_output=True, text=True
        ).stdout

    def move(self, x, y):
        self._run("mousemove", "--sync", str(x), str(y))

    def click_at(self, x, y):
        self.move(x, y)
        self._run("click", "1")

    def click(self, control):
        self.click_at(*center(control))

    def press(self):
        self._run("mousedown", "1")

    def release(self):
        self._run("mouseup", "1")

    def drag_from_to(self, start, end, steps=12):
        """Presses at start, moves in steps to end and releases there, as a hand drags."""
        self.move(*start)
        self.press()
        for i in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * i // steps
            y = start[1] + (end[1] - start[1]) * i // steps
            self.move(x, y)
            time.sleep(0.05)
        time.sleep(0.3)
        self.release()

    def focus_window_at_pointer(self):
        """Gives the keyboard to the window under the pointer (there is no window manager)."""
        location = dict(
            line.split("=", 1) for line in self._run("getmouselocation", "--shell").split()
        )
        self._run("windowfocus", "--sync", location["WINDOW"])

    def key(self, *keys, repeat=1):
        self._run("key", "--clearmodifiers", "--repeat", str(repeat), "--delay", "10", *keys)

    def type(self, text):
        self._run("type", "--delay", "25", text)


# What the X server shows --------------------------------------------------------------------------
# While a program's window thread is busy it answers no accessibility request, but the X server
# still knows its windows and holds what they last painted.


def visible_windows(env, pid):
    """The mapped windows of process `pid`: {window id: (width, height)}."""
    found = subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
        env=env,
        capture_output=True,
        text=True,
    ).stdout.split()
    windows = {}
    for window in found:
        shape = subprocess.run(
            ["xdotool", "getwindowgeometry", "--shell", window],
            env=env,
            capture_output=True,
            text=True,
        ).stdout
        fields = dict(line.split("=", 1) for line in shape.split())
        if "WIDTH" in fields:
            windows[window] = (int(fields["WIDTH"]), int(fields["HEIGHT"]))
    return windows


def pixels_of_colour(env, window, colour):
    """How many pixels of `window` on the screen have the colour "#RRGGBB"."""
    shot = subprocess.run(
        ["import", "-window", window, "png:-"], env=env, capture_output=True, check=True
    ).stdout
    histogram = subprocess.run(
        ["convert", "png:-", "-format", "%c", "histogram:info:-"],
        input=shot,
        capture_output=True,
        check=True,
    ).stdout.decode()
    for line in histogram.splitlines():
        if colour.upper() in line.upper():
            return int(line.split(":", 1)[0])
    return 0


# What the windows show --------------------------------------------------------------------------


def center(control):
    box = control.get_extents(Atspi.CoordType.SCREEN)
    check(box.width > 0 and box.height > 0, f"{describe(control)} has no size on the screen")
    return box.x + box.width // 2, box.y + box.height // 2


def describe(control):
    return f"{control.get_role_name()} {control.get_name()!r}"


def text_of(control):
    """What a label or text box shows."""
    text = control.get_text_iface()
    if text is not None:
        return text.get_text(0, text.get_character_count())
    return control.get_name()


def has_state(control, state):
    """False as well for a control whose window has gone."""
    try:
        return control.get_state_set().contains(state)
    except gi.repository.GLib.Error:
        return False


def is_enabled(control):
    return has_state(control, Atspi.StateType.ENABLED)


def is_showing(control):
    return has_state(control, Atspi.StateType.SHOWING)


def value_of(control):
    return control.get_value_iface().get_current_value()


def application(pid):
    """The accessible application of process `pid`, or None while it has not registered."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.Error:
            continue
    return None


def controls(root, role=None, name=None, showing_only=True):
    """Every control under root, fresh from the program, with the given role name and name."""
    root.clear_cache()
    found = []

    def walk(node):
        try:
            count = node.get_child_count()
        except gi.repository.GLib.Error:
            return
        for i in range(count):
            child = node.get_child_at_index(i)
            if child is None:
                continue
            if (
                (role is None or child.get_role_name() == role)
                and (name is None or child.get_name() == name)
                and (not showing_only or is_showing(child))
            ):
                found.append(child)
            walk(child)

    walk(root)
    return found


def the_control(root, role, name=None):
    """The one showing control with this role and name; None while there is none."""
    found = controls(root, role, name)
    check(len(found) <= 1, f"{len(found)} controls {role} {name!r} where one was expected")
    return found[0] if found else None


def windows(root):
    root.clear_cache()
    return [root.get_child_at_index(i) for i in range(root.get_child_count())]


# Sound ------------------------------------------------------------------------------------------


def monitor_command(sink, rate, latency_ms=10):
    """parec reading the monitor of `sink` as raw 16-bit mono samples at `rate` Hz to stdout."""
    return [
        "parec",
        f"--device={sink}.monitor",
        "--raw",
        "--format=s16le",
        "--channels=1",
        f"--rate={rate}",
        f"--latency-msec={latency_ms}",
    ]


class Recorder:
    """Records a PulseAudio sink's monitor as 16-bit mono samples at `rate` Hz."""

    def __init__(self, env, sink, path, rate):
        self.path = path
        self.rate = rate
        self.output = open(path, "wb")
        self.process = subprocess.Popen(monitor_command(sink, rate), env=env, stdout=self.output)
        # The monitor delivers silence while nothing plays, so the first bytes say it records.
        wait_until("parec recording", lambda: os.path.getsize(path) > 0, timeout=10, interval=0.01)

    def samples(self):
        """The samples recorded so far."""
        with open(self.path, "rb") as f:
            raw = f.read()
        return [int.from_bytes(raw[i : i + 2], "little", signed=True) for i in range(0, len(raw) - 1, 2)]

    def wait_for_sound_to_end(self, what, quiet_seconds=0.3, timeout=15.0):
        """Waits until the recording holds sound followed by `quiet_seconds` of quiet."""

        def ended():
            samples = self.samples()
            loud = last_loud(samples)
            return loud is not None and len(samples) - loud >= quiet_seconds * self.rate

        wait_until(what, ended, timeout=timeout, interval=0.05)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.output.close()
        return self.samples()


def last_loud(samples, threshold=2000):
    """The index of the last sample louder than threshold, or None."""
    return next((i for i in range(len(samples) - 1, -1, -1) if abs(samples[i]) > threshold), None)


def loud_stretch(samples, rate, threshold=2000):
    """The part of a recording between the first and last sample louder than threshold: its
    length in seconds and its frequency in Hz counted from zero crossings. None when silent."""
    loud = [i for i, s in enumerate(samples) if abs(s) > threshold]
    if not loud:
        return None
    first, last = loud[0], loud[-1]
    crossings = sum(
        1 for i in range(first + 1, last + 1) if (samples[i - 1] < 0) != (samples[i] < 0)
    )
    seconds = (last - first + 1) / rate
    return seconds, crossings / 2 / seconds


def install(build, prefix):
    """Installs the build into `prefix`, as a packager would."""
    subprocess.run(
        ["cmake", "--install", build, "--prefix", prefix], check=True, stdout=subprocess.DEVNULL
    )


def terminate(process):
    if process is not None and process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def environment_for(root, display, pulse_server):
    """A private home, XDG folders and runtime folder under root, for everything the test starts."""
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "DISPLAY": display,
        "PULSE_SERVER": pulse_server,
        "HOME": f"{root}/home",
        "XDG_CONFIG_HOME": f"{root}/config",
        "XDG_DATA_HOME": f"{root}/data",
        "XDG_DATA_DIRS": f"{root}/data:/usr/share",
        "XDG_CACHE_HOME": f"{root}/cache",
        "XDG_RUNTIME_DIR": f"{root}/runtime",
        "LANG": "C.UTF-8",
        "QT_QPA_PLATFORM": "xcb",
        # Qt publishes its widgets on the accessibility bus only when asked to.
        "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
    }
    for key in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        os.makedirs(env[key], exist_ok=True)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


def start_session_bus(env):
    """A private D-Bus session bus; the accessibility bus is started on it on demand."""
    bus = subprocess.Popen(
        ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
        env=env,
        stdout=subprocess.PIPE,
        # The bus and the accessibility services it starts report every activation there.
        stderr=subprocess.DEVNULL,
        text=True,
    )
    address = bus.stdout.readline().strip()
    check(address, "the session bus did not start")
    env["DBUS_SESSION_BUS_ADDRESS"] = address
    os.environ["DBUS_SESSION_BUS_ADDRESS"] = address
    return bus


# The program and its windows ---------------------------------------------------------------------

# Every process a test starts through start(), for the test to end when it ends, however it ends:
# one left running would hold ctest's output pipe open.
started = []


def start(command, **options):
    process = subprocess.Popen(command, **options)
    started.append(process)
    return process


class Program:
    """The running program and what a person sees of it."""

    def __init__(self, command, env):
        self.process = start(command, env=env)
        self.app = wait_until(
            "the program on the accessibility bus", self._registered, timeout=30
        )
        self.window = wait_until("the main window", lambda: self.control("frame", "Tonvare"))

    def _registered(self):
        status = self.process.poll()
        check(status is None, f"the program ended at once, with status {status}")
        return application(self.process.pid)

    def control(self, role, name=None):
        return the_control(self.app, role, name)

    def must(self, role, name=None):
        return wait_until(f"{role} {name!r}", lambda: self.control(role, name))

    def readouts(self):
        """The pitch readout and the rate readout: the labels right of "Pitch(oct)" on its row,
        left to right, up to "%"."""
        labels = controls(self.window, "label")
        heading = [label for label in labels if text_of(label) == "Pitch(oct)"]
        check(len(heading) == 1, "no Pitch(oct) label")
        row = heading[0].get_extents(Atspi.CoordType.SCREEN)
        on_row = [
            label
            for label in labels
            if row.y <= center(label)[1] < row.y + row.height
            and center(label)[0] > row.x + row.width // 2
        ]
        texts = [text_of(label) for label in sorted(on_row, key=lambda c: center(c)[0])]
        check(len(texts) == 3 and texts[2] == "%", f"labels on the readout row: {texts}")
        return texts[0], texts[1]

    def name_box(self):
        # The semitone readout, where a shift can be typed, is a text box too.
        boxes = controls(self.window, "text", "Master name")
        check(len(boxes) == 1, f"expected one name box in the main window, found {len(boxes)}")
        return boxes[0]

    def dialog(self, title=None, role="dialog"):
        """A window of the program other than the main window: a "dialog" such as a file dialog,
        or an "alert", as a message box is published."""

        def find():
            for window in windows(self.app):
                if window.get_role_name() == role and is_showing(window):
                    if title is None or window.get_name() == title:
                        return window
            return None

        return wait_until(f"{role} {title or ''}", find)


def shown_window(pid):
    """The first shown window of process `pid` on the accessibility bus, or None."""
    app = application(pid)
    if app is None:
        return None
    return next((w for w in windows(app) if is_showing(w)), None)
