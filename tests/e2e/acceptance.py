#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Tonvare's acceptance test: the installed program, used as a person uses it.

Installs the build into a temporary prefix, starts the installed `tonvare` from a read-only view of
that prefix (so its work folder has to be the per-user one) on the test display, with its sound on
the test's PulseAudio null sink, and then, with real mouse and keyboard input:

  1. a second start ends at once;
  2. a file dragged from another program and dropped on the window is loaded, and a dropped text
     file is refused with a message box while the loaded master stays;
  3. File > Open loads a master whose path is typed into the dialog;
  4. the slider moves by keyboard, and the readouts follow;
  5. Change writes the work file, byte for byte what tonvare-convert makes, and plays it;
  6. SAVE to a typed path copies it there, removes the work file and has the folder opened;
  7. Attention shows its message box;
  8. About shows the splash window with its title, which closes by itself, and plays its chime;
  9. END ends the program.

Usage: acceptance.py BUILD_DIR DRAG_SOURCE
Needs TONVARE_TEST_DISPLAY, PULSE_SERVER and TONVARE_TEST_SINK (tools/test_env.sh sets them);
without them it reports a skip (exit status 77).
"""

import filecmp
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

import desktop
from desktop import check, text_of, wait_until

SKIP = 77
MASTER_RATE = 22050
MASTER_TONE_HZ = 1000.0
MASTER_SECONDS = 1.0
PITCH = 50  # Hundredths of an octave: the tone goes up by 2^0.5 and the sound gets shorter by it.
ATTENTION_TEXT = (
    "Any WAV, AIFF, FLAC, Ogg, W64, RF64, CAF, AU or MP3 sound; 8-bit mono WAV converts exactly as ever"
)
# The About window's outer size in pixels; its title label is black on yellow.
SPLASH_SIZE = (324, 204)


def make_master(path, tone_hz, seconds=MASTER_SECONDS):
    """An 8-bit mono 22050 Hz WAV file holding a sine tone (44-byte canonical header)."""
    count = int(MASTER_RATE * seconds)
    samples = bytes(
        round(128 + 100 * math.sin(2 * math.pi * tone_hz * i / MASTER_RATE)) for i in range(count)
    )
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(1)
        w.setframerate(MASTER_RATE)
        w.writeframes(samples)


def folder_opener(root, env):
    """Makes a test program the desktop's default application for folders; it writes each folder it
    is asked to open to a file, whose path is returned."""
    record = f"{root}/opened-folders.txt"
    script = f"{root}/record-folder"
    with open(script, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{record}'\n")
    os.chmod(script, 0o755)
    applications = f"{env['XDG_DATA_HOME']}/applications"
    os.makedirs(applications, exist_ok=True)
    with open(f"{applications}/tonvare-test-folders.desktop", "w") as f:
        f.write(
            "[Desktop Entry]\nType=Application\nName=Record folders\n"
            f"Exec={script} %f\nMimeType=inode/directory;\nNoDisplay=true\n"
        )
    with open(f"{env['XDG_CONFIG_HOME']}/mimeapps.list", "w") as f:
        f.write("[Default Applications]\ninode/directory=tonvare-test-folders.desktop\n")
    return record


def read_only_launcher(prefix):
    """The command that runs a program with `prefix` read-only, as an installed copy under /usr is
    for a user. File modes do that for a user; root, whom they don't stop, gets a private mount
    namespace with a read-only view of the prefix instead."""
    if os.geteuid() != 0:
        set_writable(prefix, False)
        return []
    return [
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        f"mount --bind '{prefix}' '{prefix}' && mount -o remount,bind,ro '{prefix}' && exec \"$@\"",
        "read-only",
    ]


def set_writable(folder, writable):
    """Gives or takes the owner's write permission on `folder` and every folder in it."""
    for path, _, _ in os.walk(folder):
        mode = os.stat(path).st_mode
        os.chmod(path, mode | 0o200 if writable else mode & ~0o222)


def file_dialog_accepts(hands, dialog, path):
    """Types a whole path into the file dialog's name field and presses Enter."""
    field = wait_until("the file name field", lambda: focused_text_field(dialog))
    hands.click(field)
    hands.focus_window_at_pointer()
    hands.key("ctrl+a")
    hands.type(path)
    hands.key("Return")


def focused_text_field(dialog):
    for field in desktop.controls(dialog, "text"):
        if desktop.has_state(field, desktop.Atspi.StateType.EDITABLE) and desktop.has_state(
            field, desktop.Atspi.StateType.FOCUSED
        ):
            return field
    return None


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    build, drag_source = sys.argv[1], sys.argv[2]
    display = os.environ.get("TONVARE_TEST_DISPLAY")
    pulse_server = os.environ.get("PULSE_SERVER")
    sink = os.environ.get("TONVARE_TEST_SINK")
    if not (display and pulse_server and sink):
        print("skipped: needs TONVARE_TEST_DISPLAY, PULSE_SERVER and TONVARE_TEST_SINK")
        return SKIP

    root = tempfile.mkdtemp(prefix="tonvare-e2e.")
    env = desktop.environment_for(root, display, pulse_server)
    os.environ["DISPLAY"] = display
    bus = desktop.start_session_bus(env)
    desktop.started.append(bus)
    try:
        run(build, drag_source, root, env, sink)
        print("acceptance: all steps passed")
        return 0
    finally:
        for process in reversed(desktop.started):
            desktop.terminate(process)
        set_writable(root, True)
        shutil.rmtree(root, ignore_errors=True)


def step(title):
    print(f"acceptance: {title}", flush=True)


def run(build, drag_source, root, env, sink):
    prefix = f"{root}/prefix"
    desktop.install(build, prefix)
    tonvare = [*read_only_launcher(prefix), f"{prefix}/bin/tonvare"]
    opened_folders = folder_opener(root, env)
    masters = f"{root}/masters"
    os.makedirs(masters)
    dropped = f"{masters}/dropped.wav"
    voice = f"{masters}/voice.wav"
    make_master(dropped, 500.0)
    make_master(voice, MASTER_TONE_HZ)
    notes = f"{masters}/notes.txt"
    with open(notes, "w") as f:
        f.write("no sound\n")
    out_folder = f"{root}/saved sounds"
    os.makedirs(out_folder)
    hands = desktop.Hands(env)

    step("the program starts and shows its main window")
    program = desktop.Program(tonvare, env)
    change, save = program.must("push button", "Change"), program.must("push button", "SAVE")
    check(text_of(program.name_box()) == "Drop Master Wavfile", "first text of the name box")
    check(not desktop.is_enabled(change) and not desktop.is_enabled(save), "Change/SAVE disabled")

    step("a second start ends at once and leaves one main window")
    second_start = time.monotonic()
    second = subprocess.run(tonvare, env=env, timeout=20)
    check(time.monotonic() - second_start < 5, "the second start did not end at once")
    check(second.returncode == 0, f"the second start ended with status {second.returncode}")
    check(program.process.poll() is None, "the first instance ended")

    step("the first of two files dropped from another program is loaded, and the other named")
    source = desktop.start([drag_source, dropped, voice], env=env, stdout=subprocess.PIPE, text=True)
    source_window = wait_until("the drag source window", lambda: desktop.shown_window(source.pid))
    hands.drag_from_to(desktop.center(source_window), desktop.center(program.name_box()))
    check(source.stdout.readline().strip() == "dropped", "the window refused the drop")
    wait_until("dropped.wav in the name box", lambda: text_of(program.name_box()) == "dropped.wav")
    box = program.dialog("Tonvare", role="alert")
    texts = [text_of(label) for label in desktop.controls(box, "label")]
    check(
        any(text.startswith("Only dropped.wav was loaded") for text in texts),
        f"the message box does not say that only dropped.wav was loaded: {texts}",
    )
    hands.click(wait_until("OK", lambda: desktop.the_control(box, "push button", "OK")))
    wait_until("the message box closed", lambda: not desktop.is_showing(box))
    check(desktop.is_enabled(change) and desktop.is_enabled(save), "Change/SAVE enabled")
    desktop.terminate(source)

    step("a dropped text file is refused with a message, and the master stays")
    source = desktop.start([drag_source, notes], env=env, stdout=subprocess.PIPE, text=True)
    source_window = wait_until("the drag source window", lambda: desktop.shown_window(source.pid))
    hands.drag_from_to(desktop.center(source_window), desktop.center(program.name_box()))
    box = program.dialog("Tonvare", role="alert")
    texts = [text_of(label) for label in desktop.controls(box, "label")]
    check(
        any("notes.txt" in text for text in texts),
        f"the message box does not name notes.txt: {texts}",
    )
    hands.click(wait_until("OK", lambda: desktop.the_control(box, "push button", "OK")))
    wait_until("the message box closed", lambda: not desktop.is_showing(box))
    check(text_of(program.name_box()) == "dropped.wav", "the refused file replaced the master")
    check(desktop.is_enabled(change), "Change disabled after the refused file")
    desktop.terminate(source)

    step("File > Open loads a master whose path is typed")
    hands.click(program.must("menu item", "File"))
    hands.click(program.must("menu item", "Open"))
    file_dialog_accepts(hands, program.dialog(), voice)
    wait_until("voice.wav in the name box", lambda: text_of(program.name_box()) == "voice.wav")

    step("the slider moves by keyboard and the readouts follow")
    check(program.readouts() == ("0", "0"), f"readouts before any move: {program.readouts()}")
    slider = program.must("scroll bar")
    # At v = 0 the thumb is in the middle: a click there gives the slider the keyboard and moves
    # nothing.
    hands.click(slider)
    hands.focus_window_at_pointer()
    check(desktop.value_of(slider) == 0, "the click on the thumb moved the slider")
    hands.key("End")
    wait_until("readouts at 150", lambda: program.readouts() == ("1.5", "+182.8"))
    hands.key("Home")
    wait_until("readouts at -150", lambda: program.readouts() == ("-1.5", "-64.6"))
    # Which arrow key raises v is the scroll bar's business; find it from the bottom end.
    hands.key("Right")
    up = "Right" if wait_for_value(slider, {-149, -150}) == -149 else "Left"
    hands.key(up, repeat=150 + PITCH - (1 if up == "Right" else 0))
    wait_until(f"readouts at {PITCH}", lambda: program.readouts() == ("0.5", "+41.4"))
    check(desktop.value_of(slider) == PITCH, f"slider value {desktop.value_of(slider)}")

    step("Change writes what tonvare-convert makes and plays it")
    expected = f"{root}/expected.wav"
    subprocess.run(
        [f"{prefix}/bin/tonvare-convert", "--pitch", str(PITCH), voice, "-o", expected], check=True
    )
    recording = desktop.Recorder(env, sink, f"{root}/recording.raw", MASTER_RATE)
    desktop.started.append(recording.process)
    hands.click(change)
    work_file = wait_until("the work file in the per-user data folder", lambda: find_work_file(env))
    wait_until(
        "the whole work file",
        lambda: os.path.getsize(work_file) == os.path.getsize(expected),
    )
    check(filecmp.cmp(work_file, expected, shallow=False), "work file differs from tonvare-convert")
    check(
        work_file == f"{env['XDG_DATA_HOME']}/Tonvare/Wav_tmp/vorpel.wav",
        f"the work file is {work_file}, not in the user's data folder",
    )
    check(not os.path.exists(f"{prefix}/libexec/tonvare/Wav_tmp"), "a work folder in the prefix")
    recording.wait_for_sound_to_end("the converted sound to play and end")
    heard = desktop.loud_stretch(recording.stop(), MASTER_RATE)
    check(heard is not None, "nothing was heard on the null sink")
    seconds, tone = heard
    expected_tone = MASTER_TONE_HZ * 2 ** (PITCH / 100)
    expected_seconds = MASTER_SECONDS / 2 ** (PITCH / 100)
    print(f"acceptance: heard {tone:.0f} Hz for {seconds:.3f} s")
    check(abs(tone - expected_tone) < 0.03 * expected_tone, f"heard {tone:.0f} Hz")
    check(abs(seconds - expected_seconds) < 0.06, f"heard {seconds:.3f} s")

    step("SAVE to a typed path copies the work file there and has the folder opened")
    converted = open(work_file, "rb").read()
    destination = f"{out_folder}/mine.wav"
    hands.click(save)
    dialog = program.dialog()
    name_field = wait_until("the file name field", lambda: focused_text_field(dialog))
    check(text_of(name_field) == f"{PITCH}_voice.wav", f"suggested {text_of(name_field)!r}")
    file_dialog_accepts(hands, dialog, destination)
    wait_until("the saved file", lambda: os.path.exists(destination))
    wait_until("the work file removed", lambda: not os.path.exists(work_file))
    check(open(destination, "rb").read() == converted, "saved bytes differ from the work file")
    opened = wait_until("the folder opened", lambda: read_if_there(opened_folders))
    check(opened.splitlines() == [out_folder], f"opened {opened!r}")

    step("Attention shows its message")
    hands.click(program.must("menu item", "Attention"))
    box = program.dialog("Tonvare", role="alert")
    check(
        any(text_of(label) == ATTENTION_TEXT for label in desktop.controls(box, "label")),
        "the Attention text is not shown",
    )
    hands.click(wait_until("OK", lambda: desktop.the_control(box, "push button", "OK")))
    wait_until("the message box closed", lambda: not desktop.is_showing(box))

    step("About shows the splash window with its title, which closes by itself")
    # The splash window is watched on the X server, which holds what it shows.
    before = desktop.visible_windows(env, program.process.pid)
    chime = desktop.Recorder(env, sink, f"{root}/chime.raw", MASTER_RATE)
    desktop.started.append(chime.process)
    hands.click(program.must("menu item", "About"))
    splash = wait_until(
        "the About window",
        lambda: next(
            (w for w, size in desktop.visible_windows(env, program.process.pid).items()
             if w not in before and size == SPLASH_SIZE),
            None,
        ),
        interval=0.05,
    )
    shown = time.monotonic()
    # Mapped is not yet painted: wait for the title's pixels.
    wait_until(
        "the yellow title label drawn in the About window",
        lambda: desktop.pixels_of_colour(env, splash, "#FFFF00") > 2000,
        timeout=2.5,
        interval=0.05,
    )
    wait_until(
        "the About window to close",
        lambda: splash not in desktop.visible_windows(env, program.process.pid),
        interval=0.05,
    )
    check(time.monotonic() - shown >= 2.5, "the About window closed before 2.5 s")
    # The chime plays while the splash window shows, so it has ended by now.
    heard = desktop.loud_stretch(chime.stop(), MASTER_RATE)
    check(heard is not None, "the About chime was not heard on the null sink")
    print(f"acceptance: heard the About chime for {heard[0]:.3f} s")
    check(program.control("frame", "Tonvare") is not None, "the main window is gone")

    step("a load names the master's note, and T tunes the slider onto a note")
    # voice.wav is a 1000 Hz tone: 69 + 12 * log2(1000 / 440) = 83.21, B5 +21 cents. At v = 50
    # (600 cents up) it gives F6 +21; T sets the shift to 600 - 21.31 = 578.7 cents, exactly F6,
    # and the slider shows the nearest hundredth of an octave, v = round(578.7 / 12) = 48.
    hands.click(program.must("menu item", "File"))
    hands.click(program.must("menu item", "Open"))
    file_dialog_accepts(hands, program.dialog(), voice)

    def labels():
        return [text_of(label) for label in desktop.controls(program.window, "label")]

    wait_until("the master's note", lambda: "Master: B5 +21 ct (1000.0 Hz)" in labels())
    check("\u2192 F6 +21 ct" in labels(), f"the tuned note at v = {PITCH}: {labels()}")
    # The load gave the slider the keyboard, so T works at once once the window has it back from
    # the dialog (there is no window manager to give it): the pointer rests on a label, no click.
    note_label = next(
        label
        for label in desktop.controls(program.window, "label")
        if text_of(label).startswith("Master: ")
    )
    hands.move(*desktop.center(note_label))
    hands.focus_window_at_pointer()
    hands.key("t")
    wait_until("v = 48 after T", lambda: desktop.value_of(slider) == 48)
    wait_until("the tuned note", lambda: "\u2192 F6 +0 ct" in labels())

    step("END ends the program")
    hands.click(program.must("push button", "END"))
    check(program.process.wait(timeout=10) == 0, "END did not end the program cleanly")


def wait_for_value(slider, allowed):
    """The slider's value once the key press has been handled, checked to be one of `allowed`."""
    time.sleep(0.5)
    value = int(desktop.value_of(slider))
    check(value in allowed, f"the slider is at {value}, not in {sorted(allowed)}")
    return value


def find_work_file(env):
    for folder, _, files in os.walk(env["XDG_DATA_HOME"]):
        if os.path.basename(folder) == "Wav_tmp" and "vorpel.wav" in files:
            return f"{folder}/vorpel.wav"
    return None


def read_if_there(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


if __name__ == "__main__":
    # A timeout of ctest ends the test with SIGTERM: leave through the clean-up all the same.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("acceptance: terminated"))
    try:
        sys.exit(main())
    except desktop.Failure as failure:
        print(f"acceptance: FAILED: {failure}", file=sys.stderr)
        sys.exit(1)
