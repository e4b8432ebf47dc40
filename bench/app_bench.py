#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The program's own timings, side by side with their yardsticks, in one run (see app_bench.sh).

- start-up: from starting the process to its window being mapped on the display, for `tonvare`
  and for a bare Qt Widgets window (minimal_window), median of several starts each;
- Change: from the click on Change to the first converted sound arriving from the null sink's
  monitor, for each master, against `tonvare-convert`'s wall time for the same master and v;
- memory: the program's peak resident size after Change at v = -150 on the largest master.

Usage: app_bench.py BUILD_DIR DRAG_SOURCE MASTER... (run by app_bench.sh, which sets the display
and the sound server up).
"""

import ctypes
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import desktop
from desktop import wait_until

STARTS = 7
CHANGE_PITCH = 50


class MapWatcher:
    """Notes when each top-level window is mapped on the display, with its name, as X reports it."""

    class MapEvent(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("event", ctypes.c_ulong),
            ("window", ctypes.c_ulong),
            ("override_redirect", ctypes.c_int),
        ]

    MAP_NOTIFY = 19
    SUBSTRUCTURE_NOTIFY_MASK = 1 << 19

    def __init__(self, display):
        self.x = ctypes.CDLL("libX11.so.6")
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        self.x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
        self.x.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
        self.display = self.x.XOpenDisplay(display.encode())
        self.x.XSelectInput(
            self.display, self.x.XDefaultRootWindow(self.display), self.SUBSTRUCTURE_NOTIFY_MASK
        )
        self.x.XFlush(ctypes.c_void_p(self.display))
        self.maps = []
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        event = ctypes.create_string_buffer(192)
        while True:
            self.x.XNextEvent(self.display, event)
            moment = time.monotonic()
            mapped = self.MapEvent.from_buffer_copy(event.raw[: ctypes.sizeof(self.MapEvent)])
            if mapped.type == self.MAP_NOTIFY:
                with self.lock:
                    self.maps.append((moment, mapped.window))

    def first_map_after(self, start, name, timeout=30):
        """The time the first window named `name` was mapped after `start`."""

        def found():
            with self.lock:
                candidates = [(t, w) for t, w in self.maps if t >= start]
            for moment, window in candidates:
                if self._name(window) == name:
                    return moment
            return None

        return wait_until(f"a window named {name!r}", found, timeout=timeout, interval=0.02)

    def _name(self, window):
        out = subprocess.run(
            ["xdotool", "getwindowname", str(window)], capture_output=True, text=True
        )
        return out.stdout.strip() if out.returncode == 0 else None


def start_up_times(command, env, watcher, instance_folder):
    times = []
    for _ in range(STARTS):
        start = time.monotonic()
        process = subprocess.Popen(command, env=env)
        shown = watcher.first_map_after(start, "Tonvare")
        times.append(shown - start)
        desktop.terminate(process)
        # The single-instance lock of a killed program is freed by the kernel; give it a moment.
        time.sleep(0.3)
    return statistics.median(times)


def converter_time(converter, master, pitch, out):
    runs = []
    for _ in range(3):
        start = time.monotonic()
        subprocess.run([converter, "--quiet", "--pitch", str(pitch), master, "-o", out], check=True)
        runs.append(time.monotonic() - start)
        os.remove(out)
    return statistics.median(runs)


class SoundWatcher:
    """Reads the null sink's monitor as it plays and notes when the first loud sample arrives."""

    def __init__(self, env, sink, threshold=2000):
        self.process = subprocess.Popen(
            desktop.monitor_command(sink, 44100, latency_ms=5), env=env, stdout=subprocess.PIPE
        )
        self.threshold = threshold
        self.first_loud = None
        threading.Thread(target=self._run, daemon=True).start()
        time.sleep(0.5)

    def _run(self):
        while self.first_loud is None:
            chunk = self.process.stdout.read1(4096)
            if not chunk:
                return
            for i in range(0, len(chunk) - 1, 2):
                if abs(int.from_bytes(chunk[i : i + 2], "little", signed=True)) > self.threshold:
                    self.first_loud = time.monotonic()
                    break

    def stop(self):
        desktop.terminate(self.process)


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


def load_and_set_pitch(program, hands, drag_source, master, pitch, env):
    source = subprocess.Popen([drag_source, master], env=env, stdout=subprocess.PIPE, text=True)
    source_window = wait_until("the drag source", lambda: desktop.shown_window(source.pid))
    box = desktop.controls(program.window, "text")[0]
    hands.drag_from_to(desktop.center(source_window), desktop.center(box))
    name = os.path.basename(master)
    wait_until(f"{name} loaded", lambda: desktop.text_of(box) == name, timeout=120)
    desktop.terminate(source)
    slider = program.must("scroll bar")
    # At v = 0 the thumb is in the middle: the click gives the slider the keys and moves nothing.
    hands.click(slider)
    hands.focus_window_at_pointer()
    hands.key("Home")
    if pitch > -150:
        hands.key("Right", repeat=pitch + 150)
    wait_until(f"v = {pitch}", lambda: desktop.value_of(slider) == pitch)


def main():
    try:
        measure(*sys.argv[1:])
    finally:
        for process in reversed(started):
            desktop.terminate(process)


# Every process started here, ended at the end however the run ends.
started = []


def measure(build, drag_source, *masters):
    display = os.environ["DISPLAY"]
    sink = os.environ["TONVARE_TEST_SINK"]
    root = tempfile.mkdtemp(prefix="tonvare-bench.")
    env = desktop.environment_for(root, display, os.environ["PULSE_SERVER"])
    bus = desktop.start_session_bus(env)
    started.append(bus)
    prefix = f"{root}/prefix"
    desktop.install(build, prefix)
    tonvare = f"{prefix}/bin/tonvare"
    converter = f"{prefix}/bin/tonvare-convert"
    hands = desktop.Hands(env)
    watcher = MapWatcher(display)

    bare_env = dict(env)
    bare_env.pop("QT_LINUX_ACCESSIBILITY_ALWAYS_ON")
    program_start = start_up_times([tonvare], bare_env, watcher, root)
    minimal_start = start_up_times(
        [f"{build}/bench-bin/minimal_window"], bare_env, watcher, root
    )
    print(f"start-up to main window shown (median of {STARTS})")
    print(f"  tonvare          {program_start * 1000:7.0f} ms")
    print(f"  minimal window   {minimal_start * 1000:7.0f} ms")
    print(f"  ratio            {program_start / minimal_start:7.2f} (target <= 1.5)")

    start = time.monotonic()
    bare = subprocess.Popen([f"{build}/bench-bin/minimal_window"], env=bare_env)
    watcher.first_map_after(start, "Tonvare")
    time.sleep(1)
    qt_baseline = peak_memory_kib(bare.pid)
    desktop.terminate(bare)

    print(f"Change click to first converted sound, v = {CHANGE_PITCH}")
    for master in masters:
        program = desktop.Program([tonvare], env)
        started.append(program.process)
        load_and_set_pitch(program, hands, drag_source, master, CHANGE_PITCH, env)
        change = program.must("push button", "Change")
        listener = SoundWatcher(env, sink)
        started.append(listener.process)
        clicked = time.monotonic()
        hands.click(change)
        wait_until("the converted sound", lambda: listener.first_loud, timeout=300, interval=0.01)
        to_sound = listener.first_loud - clicked
        listener.stop()
        cli = converter_time(converter, master, CHANGE_PITCH, f"{root}/out.wav")
        size_mb = os.path.getsize(master) / 1e6
        print(
            f"  {size_mb:6.1f} MB master: tonvare {to_sound:6.3f} s, "
            f"tonvare-convert {cli:6.3f} s, ratio {to_sound / cli:5.2f} (target < 1.2)"
        )
        desktop.terminate(program.process)
        time.sleep(0.3)

    largest = masters[-1]
    size_mb = os.path.getsize(largest) / 1e6
    program = desktop.Program([tonvare], env)
    started.append(program.process)
    load_and_set_pitch(program, hands, drag_source, largest, -150, env)
    hands.click(program.must("push button", "Change"))
    # The prefix is writable here, so the work folder is beside the program.
    work = f"{prefix}/libexec/tonvare/Wav_tmp/vorpel.wav"
    wait_until(
        "the work file at v = -150",
        lambda: os.path.exists(work) and os.path.getsize(work) > 2.8 * os.path.getsize(largest),
        timeout=300,
    )
    # The sound service has the work file in hand once it plays; give it that moment.
    time.sleep(2)
    peak = peak_memory_kib(program.process.pid)
    print(
        f"peak memory, {size_mb:.0f} MB master at v = -150: {peak / 1024:.0f} MiB "
        f"(master {size_mb / 1.048576:.0f} MiB + output {2.83 * size_mb / 1.048576:.0f} MiB"
        f" + Qt baseline {qt_baseline / 1024:.0f} MiB)"
    )
    desktop.terminate(program.process)
    subprocess.run(["rm", "-rf", root])


if __name__ == "__main__":
    main()
