#!/usr/bin/python3
"""The client as a screen reader sees it, through AT-SPI with pyatspi.

Starts the client (which must reach a local server on localhost:8090 seeded
with the entries given), then, only through AT-SPI: types a user name into the
username page's entry and presses its button, finds the message list by its
accessible name and reads its rows, sends one message and waits for the list
to announce the new row, and reads the event log's rows on the log page.

Run it inside scripts/atspi-session (tests/a11y/atspi-check does all of it):

    atspi_check.py CLIENT CA_FILE EXPECTED_ENTRY...
"""

import os
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")

import pyatspi
from gi.repository import GLib

DEADLINE_S = 30
USER = "alice"
MESSAGE = "hello from AT-SPI \u2713"


class CheckFailed(Exception):
    pass


def wait_for(what, probe, limit=DEADLINE_S):
    """Runs the AT-SPI event loop (events reach listeners only from it),
    calling probe every 50 ms until it returns something other than None;
    fails after limit seconds. A probe that raises is tried again: while a
    page is being replaced, a walk can meet a child that has just gone (the
    tree changes under it); the last such error is raised at the deadline."""
    found = []
    failures = []
    end = time.monotonic() + limit

    def tick():
        try:
            result = probe()
        except Exception as error:  # the tree moved under the walk: try again
            failures[:] = [error]
            result = None
        if result is not None or time.monotonic() > end:
            if result is not None:
                found.append(result)
            pyatspi.Registry.stop()
            return False
        return True

    GLib.timeout_add(50, tick)
    pyatspi.Registry.start()
    if not found:
        if failures:
            raise failures[0]
        raise CheckFailed("timed out waiting for " + what)
    return found[0]


def fresh(acc):
    # The AT-SPI client library caches names and child counts; the lists
    # grow while we read them.
    acc.clearCache()
    return acc


def find(root, role, name=None):
    """The first descendant with this role (and name), not looking inside
    lists: a list's children are its lines. Objects that go away while we
    look (a page being replaced) are passed over."""
    queue = [root]
    while queue:
        acc = queue.pop(0)
        try:
            if acc is None:
                continue
            fresh(acc)
            if acc.getRole() == role and (name is None or acc.name == name):
                return acc
            if acc.getRole() != pyatspi.ROLE_LIST:
                queue.extend(acc[i] for i in range(acc.childCount))
        except GLib.Error:
            continue
    return None


def press(button):
    action = button.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    action.doAction(names.index("Press") if "Press" in names else 0)


def rows(lst):
    fresh(lst)
    return [fresh(lst.getChildAtIndex(i)).name for i in range(lst.childCount)]


def application(process):
    def probe():
        if process.poll() is not None:
            raise CheckFailed("the client ended with status %d" % process.returncode)
        desktop = pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == "quorvel" and app.childCount > 0:
                return app
        return None

    return wait_for("the client on the accessibility bus", probe)


def check(client, ca_file, expected):
    env = dict(os.environ, SSL_CERT_FILE=ca_file, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
    process = subprocess.Popen([client], env=env)
    try:
        app = application(process)

        # The username page: its entry and button, as any screen reader finds them.
        entry = wait_for("the username entry", lambda: find(app, pyatspi.ROLE_TEXT))
        entry.queryEditableText().setTextContents(USER)
        press(find(app, pyatspi.ROLE_PUSH_BUTTON, "Submit"))

        # The message page: the list, by its name, with every seeded entry in order.
        messages = wait_for("the message list", lambda: find(app, pyatspi.ROLE_LIST, "Messages"))
        wait_for("%d rows in the message list" % len(expected),
                 lambda: True if fresh(messages).childCount >= len(expected) else None)
        read = rows(messages)
        if read != expected:
            raise CheckFailed("message rows %r, expected %r" % (read, expected))
        first = messages.getChildAtIndex(0)
        if first.getRole() != pyatspi.ROLE_LIST_ITEM:
            raise CheckFailed("a row reads as %s, not a list item" % first.getRoleName())
        print("atspi-check: read %d message rows: %r" % (len(read), read))

        # A new message: the list tells listeners of its new child (Qt from
        # 6.5 on also of an inserted row). Qt 6.4 gives the list's new child
        # count where later versions give the child's index, so the child is
        # recognised by what it says.
        sent = USER + ": " + MESSAGE
        announced = []
        kinds = ("object:children-changed:add", "object:row-inserted")

        def listener(event):
            if event.source.name == "Messages":
                announced.append((event.type, event.detail1, event.any_data.name if event.any_data else None))

        pyatspi.Registry.registerEventListener(listener, *kinds)
        entry = find(app, pyatspi.ROLE_TEXT)
        entry.queryEditableText().setTextContents(MESSAGE)
        press(find(app, pyatspi.ROLE_PUSH_BUTTON, "Submit"))
        try:
            wait_for("the new row to be announced", lambda: True if any(a[2] == sent for a in announced) else None)
        except CheckFailed:
            raise CheckFailed("the new row was not announced; the list announced %r" % announced)
        pyatspi.Registry.deregisterEventListener(listener, *kinds)
        new_row = len(expected)
        wait_for("the new row", lambda: True if fresh(messages).childCount > new_row else None)
        name = fresh(messages.getChildAtIndex(new_row)).name
        if name != sent:
            raise CheckFailed("new row %r" % name)
        print("atspi-check: new row announced %r and read at %d: %r" % (announced, new_row, name))

        # The log page: the event log, by its name, with its lines.
        press(find(app, pyatspi.ROLE_PUSH_BUTTON, "Logs"))
        log = wait_for("the event log", lambda: find(app, pyatspi.ROLE_LIST, "Event log"))
        log_rows = rows(log)[:20]
        if not any("FETCH" in row for row in log_rows):
            raise CheckFailed("no FETCH line among the event log's first rows %r" % log_rows)
        print("atspi-check: read the event log, first row %r" % log_rows[0])
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        check(sys.argv[1], sys.argv[2], sys.argv[3:])
    except CheckFailed as failure:
        print("atspi-check: FAILED: %s" % failure, file=sys.stderr)
        return 1
    print("atspi-check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
