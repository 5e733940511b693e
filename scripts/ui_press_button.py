#!/usr/bin/python3
"""Presses a push button of a running program through the accessibility bus
and reports the message box it opens, then closes that box with its OK button.

Usage: ui_press_button.py PID BUTTON_NAME BOX_TITLE [SECONDS]
Prints the box's texts, one a line, and exits 0 when the box appeared and
closed again; anything else prints the reason to stderr and exits 1.
"""

import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

BOX_ROLES = (Atspi.Role.ALERT, Atspi.Role.DIALOG)
# Newer libraries call the push button just a button.
BUTTON_ROLES = tuple(getattr(Atspi.Role, name) for name in ("PUSH_BUTTON", "BUTTON") if hasattr(Atspi.Role, name))


class Failure(Exception):
    pass


def children(node):
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except GLib.Error:
            continue
        if child is not None:
            yield child


def walk(node, depth=0):
    yield node
    # Far deeper than the window's layout, short of a runaway tree.
    if depth < 40:
        for child in children(node):
            yield from walk(child, depth + 1)


def role_and_name(node):
    try:
        return node.get_role(), node.get_name() or ""
    except GLib.Error:
        return None, ""


def application(pid):
    for app in children(Atspi.get_desktop(0)):
        try:
            if app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def find(root, role_set, name):
    for node in walk(root):
        role, node_name = role_and_name(node)
        if role in role_set and node_name == name:
            return node
    return None


def showing(node):
    try:
        states = node.get_state_set()
    except GLib.Error:
        return False
    return states.contains(Atspi.StateType.SHOWING) and states.contains(Atspi.StateType.ENABLED)


def wait_for(seconds, probe, what):
    deadline = time.monotonic() + seconds
    while True:
        found = probe()
        if found:
            return found
        if time.monotonic() > deadline:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.2)


def press(node, what):
    try:
        # The action's own get_name is hidden behind the accessible's, so
        # the older (deprecated) name of the same call is the one to use.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            names = [node.get_action_name(i).lower() for i in range(node.get_n_actions())]
    except GLib.Error as error:
        raise Failure(f"{what} offers no actions: {error.message}")
    for wanted in ("press", "click"):
        if wanted in names:
            try:
                node.do_action(names.index(wanted))
            except GLib.Error as error:
                # The reply may wait on the modal box the press opened; the
                # box itself is what gets checked.
                if "timeout" not in error.message.lower() and "timed out" not in error.message.lower():
                    raise Failure(f"pressing {what} failed: {error.message}")
            return
    raise Failure(f"{what} has no press action (it offers {names})")


def box_texts(box):
    texts = []
    for node in walk(box):
        role, name = role_and_name(node)
        if role == Atspi.Role.LABEL and name:
            texts.append(name)
    return texts


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    pid, button_name, box_title = int(argv[1]), argv[2], argv[3]
    seconds = float(argv[4]) if len(argv) == 5 else 30.0
    Atspi.set_timeout(5000, 15000)

    def button_ready():
        app = application(pid)
        if app is None:
            return None
        button = find(app, BUTTON_ROLES, button_name)
        return button if button is not None and showing(button) else None

    button = wait_for(seconds, button_ready, f'the "{button_name}" button of process {pid}')
    press(button, f'the "{button_name}" button')

    def box_open():
        app = application(pid)
        return None if app is None else find(app, BOX_ROLES, box_title)

    box = wait_for(seconds, box_open, f'a box titled "{box_title}"')
    texts = box_texts(box)
    if not texts:
        raise Failure(f'the box "{box_title}" shows no text')
    ok = find(box, BUTTON_ROLES, "OK")
    if ok is None:
        raise Failure(f'the box "{box_title}" has no OK button')
    press(ok, "the OK button")
    wait_for(seconds, lambda: not box_open(), f'the box "{box_title}" to close')
    for text in texts:
        print(text)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print(f"ui_press_button: {failure}", file=sys.stderr)
        sys.exit(1)
