"""A flow through the main window as a screen reader hears it.

Starts the program given on the command line (tests/atspi_screens_app.cpp)
and walks login with a wrong password, sign-in, home, mail, opening a mail,
the reply and Escape, listening to the AT-SPI events of the program the way a
screen reader listens. After each step it records the focused node (role,
name, description) and what was announced meanwhile, prints the table, and
fails when a message the screen shows was not announced. Run by
tests/atspi_screens_test.sh on a private session bus.
"""

import select
import sys
import time

import pyatspi
from gi.repository import GLib

from atspi_program import application_of, running

# Roles whose appearance a screen reader speaks on its own.
ANNOUNCING_ROLES = {pyatspi.ROLE_ALERT, pyatspi.ROLE_NOTIFICATION}

# The steps: the program's command, the word it answers, and the messages
# that must be announced during the step.
STEPS = [
    ("wrong", "wrong", ["Invalid login, please try again"]),
    ("signin", "shell", []),
    ("mail", "mail", []),
    ("open", "open", []),
    ("reply", "reply", []),
    ("escape", "escape", []),
]


class Listener:
    def __init__(self, pid):
        self.pid = pid
        self.focused = None
        self.announcements = []
        self.events = []
        # What text-change events carried: never a password.
        self.typed = []

    def ours(self, event):
        try:
            return event.host_application is not None and event.host_application.get_process_id() == self.pid
        except Exception:
            return False

    def __call__(self, event):
        if not self.ours(event):
            return
        source = event.source
        try:
            role = source.getRole()
            name = source.name or ""
        except Exception:
            return
        self.events.append("%s %s %r %s" % (event.type, source.getRoleName(), name, event.detail1))
        if event.type.startswith("object:text-changed"):
            self.typed.append(str(event.any_data))
        elif event.type.startswith("object:announcement"):
            self.announcements.append(str(event.any_data))
        elif event.type.startswith("object:state-changed:focused") or event.type.startswith("focus:"):
            if event.detail1 or event.type.startswith("focus:"):
                self.focused = source
        elif role in ANNOUNCING_ROLES and name.strip():
            # An alert that appears, or one that shows and is given its
            # message, is spoken.
            heard = None
            if event.type.startswith("object:state-changed:showing") and event.detail1:
                heard = name
            elif event.type.startswith("object:property-change:accessible-name"):
                try:
                    if source.getState().contains(pyatspi.STATE_SHOWING):
                        heard = name
                except Exception:
                    pass
            # A message that shows and is named at once is heard once.
            if heard is not None and (not self.announcements or self.announcements[-1] != heard):
                self.announcements.append(heard)


def pump(seconds):
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        time.sleep(0.02)


def read_line(program, expected, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([program.stdout], [], [], 0.05)
        pump(0)
        if ready:
            line = program.stdout.readline().strip()
            if line != expected:
                raise SystemExit("the program said %r, not %r" % (line, expected))
            return
    raise SystemExit("the program did not say %r" % expected)


def focused_in_tree(app):
    """The node that says it has the focus, searched in the shown tree."""
    pending = [app]
    seen = 0
    while pending and seen < 20000:
        node = pending.pop()
        seen += 1
        try:
            states = node.getState()
            if node is not app and not states.contains(pyatspi.STATE_SHOWING):
                continue
            if states.contains(pyatspi.STATE_FOCUSED) and node.getRole() != pyatspi.ROLE_FRAME:
                return node
            pending.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        except Exception:
            continue
    return None


def password_faults(app):
    """A password field is named, and no reader gets the password typed."""
    faults = []
    pending = [app]
    fields = []
    while pending and len(fields) < 10:
        node = pending.pop()
        try:
            if node.getRole() == pyatspi.ROLE_PASSWORD_TEXT:
                fields.append(node)
            pending.extend(node.getChildAtIndex(i) for i in range(node.childCount))
        except Exception:
            continue
    if not fields:
        return ["wrong: no password field"]
    for field in fields:
        text = field.queryText().getText(0, -1)
        if "not-the-password" in text:
            faults.append("wrong: the password field reads the password out: %r" % text)
        if not field.name.strip():
            faults.append("wrong: the password field has no name")
    return faults


def describe(node):
    if node is None:
        return "(nothing)"
    try:
        if not node.getState().contains(pyatspi.STATE_SHOWING):
            return "(nothing shown)"
        return "%s %r (%r)" % (node.getRoleName(), node.name, node.description)
    except Exception:
        return "(gone)"


def main():
    faults = []
    rows = []
    unfocused = 0
    with running(sys.argv[1]) as program:
        listener = Listener(program.pid)
        pyatspi.Registry.registerEventListener(
            listener, "object:state-changed:focused", "object:state-changed:showing",
            "object:property-change:accessible-name", "object:children-changed", "focus:",
            "object:announcement", "object:text-changed")
        read_line(program, "login")
        app = application_of(program.pid, wait=pump)
        pump(0.5)
        for command, answer, expected in STEPS:
            listener.announcements = []
            listener.events = []
            program.stdin.write(command + "\n")
            program.stdin.flush()
            read_line(program, answer)
            pump(1.0)
            focused = listener.focused
            try:
                focused_now = focused is not None and focused.getState().contains(pyatspi.STATE_FOCUSED)
            except Exception:
                focused_now = False
            if not focused_now:
                focused = focused_in_tree(app)
            focus = describe(focused)
            if focus.startswith("("):
                unfocused += 1
            rows.append("%-7s focus: %s; announced: %s" % (command, focus, listener.announcements or "nothing"))
            if command == "wrong":
                faults += password_faults(app)
                if any("not-the-password" in text for text in listener.typed):
                    faults.append("wrong: a text-change event carried the password")
            for message in expected:
                if not any(message in heard for heard in listener.announcements):
                    faults.append("%s: %r was not announced (events: %s)" % (command, message, "; ".join(listener.events[-40:])))
    print("\n".join(rows))
    print("steps with no focused node: %d of %d" % (unfocused, len(STEPS)))
    for fault in faults:
        print("FAULT " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
