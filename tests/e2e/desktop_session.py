#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The real program on a desktop with a real window manager (openbox): a second start, About, and
the keyboard.

Runs on an X display of its own (Xvfb), so that the window manager touches no other test. Starts the
built program (a copy in a scratch folder) with a file, which it loads, and another window over it,
then:

  1. a second start without a file ends at once and the running window comes to the top, active;
  2. with the window minimised, a second start with a file name relative to its working folder
     ends at once; the running window is un-minimised, on top, active, and has loaded the file
     (its name box, read over the accessibility bus, shows the name);
  3. with the running instance stopped (SIGSTOP), so that it cannot answer, a second start still
     ends after its 5 s wait, with status 1 and a line on stderr that says so; let go, the running
     instance carries out the request (comes forward and loads the file) all the same;
  4. About: the About window's picture is drawn while its sound plays (a long silent one, put in
     the program's media folder as the sound About prefers), and meanwhile the main window
     answers: its slider, set over the accessibility bus, moves and its readouts follow; the
     About window closes by itself after the sound;
  5. with real key presses: the slider has the focus after a load, and Shift+Tab and Tab move it
     to the name box and back; Alt+F opens the File menu and Escape closes it; F1 shows the Attention message, which Return closes without
     pressing Change; Return presses Change, whose sound is written to the work file; Ctrl+Q ends
     the program.

Usage: desktop_session.py BUILD_DIR OTHER_WINDOW_PROGRAM
Exits 77 (skipped) when Xvfb or openbox is missing.
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

import desktop
from acceptance import ATTENTION_TEXT, SPLASH_SIZE, make_master
from desktop import check, has_state, text_of, wait_until

SKIP = 77
# The sound About plays here (silence), long enough that the checks made while it plays fit in it
# with room.
ABOUT_SOUND_SECONDS = 8.0
# A colour of the About picture (resources/splash.bmp) that no label covers.
PICTURE_COLOUR = "#1B3D73"
SPLASH_PICTURE = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "splash.bmp"
)

started = []


def start(command, **options):
    process = subprocess.Popen(command, **options)
    started.append(process)
    return process


def start_display():
    """A private Xvfb; its display name once it accepts connections. Its number is picked at random
    from a range far above the numbers that servers picking the lowest free one use: the servers
    of tests running next door may share this machine's local sockets."""
    for _ in range(5):
        number = random.randint(1000, 30000)
        if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        display = f":{number}"
        server = start(
            ["Xvfb", display, "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )

        def ready():
            if server.poll() is not None:
                return "ended"
            probe = subprocess.run(["xdpyinfo", "-display", display], capture_output=True)
            return "ready" if probe.returncode == 0 else None

        if wait_until(f"the X server on {display}", ready, timeout=20) == "ready":
            return display
    raise desktop.Failure("no X server started")


class X:
    """What the X server and the window manager say about windows."""

    def __init__(self, env):
        self.env = env

    def _run(self, *command):
        return subprocess.run(
            command, env=self.env, capture_output=True, text=True, check=False
        ).stdout

    def main_window(self, pid):
        ids = self._run(
            "xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "^Tonvare$"
        ).split()
        return int(ids[0]) if ids else None

    def window_of(self, pid):
        ids = self._run("xdotool", "search", "--onlyvisible", "--pid", str(pid)).split()
        return int(ids[0]) if ids else None

    def net_wm_state(self, window):
        """The atoms of the window's _NET_WM_STATE, set by the window manager."""
        line = self._run("xprop", "-id", str(window), "_NET_WM_STATE")
        if "=" not in line:
            return set()
        return {atom.strip() for atom in line.split("=", 1)[1].split(",") if atom.strip()}

    def _root_windows(self, atom):
        line = self._run("xprop", "-root", atom)
        if "#" not in line:
            return []
        return [int(w.strip(), 16) for w in line.split("#", 1)[1].split(",") if w.strip()]

    def stacking(self):
        """The managed windows, bottom to top."""
        return self._root_windows("_NET_CLIENT_LIST_STACKING")

    def active(self):
        windows = self._root_windows("_NET_ACTIVE_WINDOW")
        return windows[0] if windows else None

    def viewable(self, window):
        return "IsViewable" in self._run("xwininfo", "-id", str(window))

    def forward(self, window):
        """Shown, not minimised, at the top of the stack and active."""
        stack = self.stacking()
        return (
            self.viewable(window)
            and "_NET_WM_STATE_HIDDEN" not in self.net_wm_state(window)
            and stack
            and stack[-1] == window
            and self.active() == window
        )

    def minimise(self, window):
        self._run("xdotool", "windowminimize", "--sync", str(window))


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, other_program = sys.argv[1], sys.argv[2]
    for tool in ("Xvfb", "xdpyinfo", "openbox", "xdotool", "xprop", "xwininfo", "dbus-daemon"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return SKIP

    root = tempfile.mkdtemp(prefix="tonvare-second.")
    try:
        display = start_display()
        pulse = os.environ.get("PULSE_SERVER") or f"unix:{root}/no-sound-server"
        env = desktop.environment_for(root, display, pulse)
        os.environ["DISPLAY"] = display
        started.append(desktop.start_session_bus(env))
        run(build, other_program, root, env)
        print("desktop_session: all steps passed")
        return 0
    finally:
        for process in reversed(started):
            if process.poll() is None:
                try:
                    process.send_signal(signal.SIGCONT)
                except ProcessLookupError:
                    pass
            desktop.terminate(process)
        shutil.rmtree(root, ignore_errors=True)


def step(title):
    print(f"desktop_session: {title}", flush=True)


def second_start(program, env, cwd, *arguments):
    """Starts the program again and returns its exit status and how long it ran, in seconds."""
    status, seconds, _ = second_start_said(program, env, cwd, *arguments)
    return status, seconds


def second_start_said(program, env, cwd, *arguments):
    """second_start, also giving what the start wrote on stderr."""
    begun = time.monotonic()
    ended = subprocess.run(
        [program, *arguments], env=env, cwd=cwd, timeout=30, stderr=subprocess.PIPE, text=True
    )
    sys.stderr.write(ended.stderr)
    return ended.returncode, time.monotonic() - begun, ended.stderr


def run(build, other_program, root, env):
    program_folder = f"{root}/program"
    os.makedirs(program_folder)
    shutil.copy2(f"{build}/bin/tonvare", program_folder)
    shutil.copytree(f"{build}/bin/media", f"{program_folder}/media")
    silence(f"{program_folder}/media/The Microsoft Sound.wav", ABOUT_SOUND_SECONDS)
    program = f"{program_folder}/tonvare"
    masters = f"{root}/masters"
    os.makedirs(masters)
    make_master(f"{masters}/first.wav", 400.0)
    make_master(f"{masters}/voice.wav", 800.0)
    x = X(env)

    wm = start(
        ["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL
    )
    wait_until(
        "openbox to manage the screen",
        lambda: "window id #" in x._run("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"),
    )
    check(wm.poll() is None, "openbox ended")

    step("the program starts under openbox with a file, which it loads")
    first = start([program, "first.wav"], env=env, cwd=masters)
    app = wait_until(
        "the program on the accessibility bus", lambda: desktop.application(first.pid), timeout=30
    )
    window = wait_until("the main window", lambda: x.main_window(first.pid))
    name_box = wait_until("the name box", lambda: desktop.the_control(app, "text", "Master name"))
    wait_until("first.wav in the name box", lambda: text_of(name_box) == "first.wav")
    wait_until("the main window managed and on top", lambda: x.forward(window))

    step("another window covers it")
    other = start([other_program, f"{masters}/voice.wav"], env=env, stdout=subprocess.DEVNULL)
    other_window = wait_until("the other window", lambda: x.window_of(other.pid))
    wait_until("the other window on top", lambda: x.stacking()[-1:] == [other_window])

    step("a second start without a file brings the window to the top")
    status, seconds = second_start(program, env, masters)
    check(status == 0, f"the second start ended with status {status}")
    check(seconds < 5, f"the second start ran {seconds:.1f} s")
    wait_until("the main window on top and active", lambda: x.forward(window))
    check(text_of(name_box) == "first.wav", "the name box changed without a file")

    step("minimised, a second start with a relative file name un-minimises it and loads the file")
    x.minimise(window)
    wait_until("the window minimised", lambda: "_NET_WM_STATE_HIDDEN" in x.net_wm_state(window))
    check(not x.viewable(window), "the minimised window is still shown")
    status, seconds = second_start(program, env, masters, "voice.wav", "ignored.wav")
    check(status == 0, f"the second start ended with status {status}")
    check(seconds < 5, f"the second start ran {seconds:.1f} s")
    wait_until("the main window un-minimised, on top and active", lambda: x.forward(window))
    wait_until("voice.wav in the name box", lambda: text_of(name_box) == "voice.wav")
    check(first.poll() is None, "the first instance ended")

    step("a running instance that cannot answer does not hold a second start")
    x.minimise(window)
    wait_until("the window minimised", lambda: "_NET_WM_STATE_HIDDEN" in x.net_wm_state(window))
    first.send_signal(signal.SIGSTOP)
    try:
        status, seconds, said = second_start_said(program, env, masters, "first.wav")
    finally:
        first.send_signal(signal.SIGCONT)
    check(status == 1, f"the second start ended with status {status}")
    check("did not take" in said, f"the second start said {said!r}")
    print(f"desktop_session: with the first instance stopped the second ran {seconds:.2f} s")
    check(seconds >= 5.0, f"the second start gave up after {seconds:.2f} s, before its 5 s")
    check(seconds < 15, f"the second start ran {seconds:.1f} s")
    # Let go, the first instance carries out the request it could not answer, and runs on.
    wait_until("the late request's window un-minimised and on top", lambda: x.forward(window))
    wait_until("the late request's file loaded", lambda: text_of(name_box) == "first.wav")
    check(first.poll() is None, "the first instance ended")

    about(app, first, window, x, env)
    keyboard(app, first, window, name_box, x, env, program_folder)


def silence(path, seconds):
    """An 8-bit mono 22050 Hz WAV file of silence: it plays as long as a sound, and the tests that
    record the sound server next door hear nothing of it."""
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(22050)
        w.writeframes(bytes([128]) * int(22050 * seconds))


def colour_count(picture, colour):
    """How many pixels of the picture file have the colour "#RRGGBB"."""
    histogram = subprocess.run(
        ["convert", picture, "-format", "%c", "histogram:info:-"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    for line in histogram.splitlines():
        if colour.upper() in line.upper():
            return int(line.split(":", 1)[0])
    return 0


def about(app, program, window, x, env):
    step("About draws its picture while its sound plays, and the main window answers meanwhile")
    sounding = bool(os.environ.get("PULSE_SERVER"))
    hands = desktop.Hands(env)
    wait_until("the main window on top and active", lambda: x.forward(window))
    slider = wait_until("the slider", lambda: desktop.the_control(app, "scroll bar", "Pitch"))
    start_value = int(desktop.value_of(slider))
    about_item = wait_until(
        "the About item", lambda: desktop.the_control(app, "menu item", "About")
    )
    before = desktop.visible_windows(env, program.pid)
    clicked = time.monotonic()
    hands.click(about_item)
    splash = wait_until(
        "the About window",
        lambda: next(
            (
                w
                for w, size in desktop.visible_windows(env, program.pid).items()
                if w not in before and size == SPLASH_SIZE
            ),
            None,
        ),
        interval=0.05,
    )
    expected = colour_count(SPLASH_PICTURE, PICTURE_COLOUR)
    check(expected > 2000, f"the About picture has {expected} pixels of {PICTURE_COLOUR}")
    wait_until(
        "the About picture drawn",
        lambda: desktop.pixels_of_colour(env, splash, PICTURE_COLOUR) == expected,
        interval=0.05,
    )
    wait_until(
        "the About title drawn", lambda: desktop.pixels_of_colour(env, splash, "#FFFF00") > 2000
    )
    drawn = time.monotonic() - clicked

    moved = start_value + 10
    slider.get_value_iface().set_current_value(float(moved))
    wait_until("the slider moved", lambda: int(desktop.value_of(slider)) == moved)
    readout = f"{moved / 100:g}"
    wait_until(
        f"the readout {readout}",
        lambda: any(desktop.text_of(label) == readout for label in desktop.controls(app, "label")),
    )
    answered = time.monotonic() - clicked
    check(splash in desktop.visible_windows(env, program.pid), "the About window closed early")
    print(
        f"desktop_session: About drawn after {drawn:.2f} s, the main window answered at "
        f"{answered:.2f} s"
    )
    if sounding:
        # The window stays up for the whole sound and a hold after it: everything above happened
        # while the sound played.
        check(answered < ABOUT_SOUND_SECONDS, f"the main window answered after {answered:.2f} s")

    wait_until(
        "the About window to close",
        lambda: splash not in desktop.visible_windows(env, program.pid),
        timeout=ABOUT_SOUND_SECONDS + 15,
        interval=0.1,
    )
    shown_for = time.monotonic() - clicked
    print(f"desktop_session: the About window was up {shown_for:.2f} s")
    if sounding:
        # Without the wait for the sound it would close after its hold alone, 2.5 s.
        check(
            shown_for >= ABOUT_SOUND_SECONDS,
            f"the About window closed after {shown_for:.2f} s, before its sound ended",
        )
    slider.get_value_iface().set_current_value(float(start_value))
    wait_until("the slider back", lambda: int(desktop.value_of(slider)) == start_value)


def keyboard(app, program, window, name_box, x, env, program_folder):
    hands = desktop.Hands(env)
    focused = desktop.Atspi.StateType.FOCUSED
    wait_until("the main window on top and active", lambda: x.forward(window))

    step("the slider has the focus after a load; Shift+Tab and Tab move it to the name box and back")
    slider = wait_until("the slider", lambda: desktop.the_control(app, "scroll bar", "Pitch"))
    wait_until("the slider focused", lambda: has_state(slider, focused))
    hands.key("shift+Tab")
    wait_until("the name box focused", lambda: has_state(name_box, focused))
    hands.key("Tab")
    wait_until("the slider focused again", lambda: has_state(slider, focused))

    step("Alt+F opens the File menu, Escape closes it")
    hands.key("alt+f")
    open_item = wait_until(
        "File > Open shown", lambda: desktop.the_control(app, "menu item", "Open")
    )
    hands.key("Escape")
    wait_until("the menu closed", lambda: not desktop.is_showing(open_item))
    check(text_of(name_box) == "first.wav", f"the name box shows {text_of(name_box)!r}")

    step("F1 shows Attention; Return closes it and presses nothing else")
    work_file = f"{program_folder}/Wav_tmp/vorpel.wav"
    check(not os.path.exists(work_file), "a work file before any Change")
    hands.key("F1")
    box = wait_until(
        "the Attention message",
        lambda: next(
            (
                w
                for w in desktop.windows(app)
                if w.get_role_name() == "alert" and desktop.is_showing(w)
            ),
            None,
        ),
    )
    labels = [text_of(label) for label in desktop.controls(box, "label")]
    check(ATTENTION_TEXT in labels, f"the message shows {labels}")
    hands.key("Return")
    wait_until("the message closed", lambda: not desktop.is_showing(box))
    check(not os.path.exists(work_file), "Return on the message box pressed Change")

    step("Return presses Change")
    wait_until("the main window active again", lambda: x.forward(window))
    hands.key("Return")
    wait_until("the work file written", lambda: os.path.exists(work_file))

    step("Ctrl+Q ends the program")
    hands.key("ctrl+q")
    check(program.wait(timeout=10) == 0, "Ctrl+Q did not end the program cleanly")


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("desktop_session: terminated"))
    try:
        sys.exit(main())
    except desktop.Failure as failure:
        print(f"desktop_session: FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
