"""The login screen and the signed-in shell as a screen reader reads them.

Starts the program given on the command line (tests/atspi_screens_app.cpp),
walks its tree over the accessibility bus (AT-SPI) on the login screen and
again in the signed-in shell, and fails on a control without a name, a toggle
that does not say whether it is on, or a label that is not the one the
screen gives. Run by tests/atspi_screens_test.sh on a private session bus.
"""

import sys

import pyatspi

from atspi_program import application_of, running

# Roles a user reaches or acts on: each must be read out by a name.
CONTROL_ROLES = {
    pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON, pyatspi.ROLE_CHECK_BOX,
    pyatspi.ROLE_RADIO_BUTTON, pyatspi.ROLE_ENTRY, pyatspi.ROLE_PASSWORD_TEXT,
    pyatspi.ROLE_TEXT, pyatspi.ROLE_LINK, pyatspi.ROLE_LIST_ITEM, pyatspi.ROLE_MENU_ITEM,
    pyatspi.ROLE_PAGE_TAB, pyatspi.ROLE_COMBO_BOX, pyatspi.ROLE_SLIDER, pyatspi.ROLE_SPIN_BUTTON,
}
# A check box, radio button or toggle button says "not checked" by its role
# alone; a plain button says nothing when it is off, so a button that can be
# on must be selectable (and say selected when it is).

# What each screen must read, exactly: name -> (role, description, state that
# must be set or None).
LOGIN = {
    "Zuvi": (pyatspi.ROLE_IMAGE, "", None),
    "User Id": (None, "Enter your ZUVI account", None),
    "Password": (pyatspi.ROLE_PASSWORD_TEXT, "Enter your Quorel password", None),
    "Sign In": (pyatspi.ROLE_PUSH_BUTTON, "", None),
    "接受隐私政策": (pyatspi.ROLE_CHECK_BOX, "", None),
    "隐私政策": (pyatspi.ROLE_LINK, "", None),
}
SHELL = {
    "收起侧边栏": (pyatspi.ROLE_PUSH_BUTTON, "", None),
    "首页": (None, "", pyatspi.STATE_SELECTED),
    "邮箱": (None, "", pyatspi.STATE_SELECTABLE),
    "Quorel": (None, "", pyatspi.STATE_SELECTABLE),
    "课表": (None, "", pyatspi.STATE_SELECTABLE),
    "我的": (None, "", pyatspi.STATE_SELECTABLE),
    "打开Pirra AI 助手": (pyatspi.ROLE_PUSH_BUTTON, "可拖动调整位置", None),
}


def shown_nodes(app):
    """Every shown node in reading order (depth first), with its depth."""
    nodes = []
    pending = [(app, 0)]
    while pending and len(nodes) < 20000:
        node, depth = pending.pop()
        try:
            states = node.getState()
            if depth > 0 and not states.contains(pyatspi.STATE_SHOWING):
                continue
            nodes.append((node, depth))
            children = [node.getChildAtIndex(i) for i in range(node.childCount)]
        except Exception:
            continue
        for child in reversed(children):
            if child is not None:
                pending.append((child, depth + 1))
    return nodes


def describe(node):
    states = node.getState()
    flags = [pyatspi.stateToString(s) for s in states.getStates()
             if s in (pyatspi.STATE_CHECKABLE, pyatspi.STATE_CHECKED, pyatspi.STATE_FOCUSABLE,
                      pyatspi.STATE_SELECTABLE, pyatspi.STATE_SELECTED)]
    return "%s %r (%r) [%s]" % (node.getRoleName(), node.name, node.description, ",".join(flags))


def faults_of(screen, nodes, promised):
    faults = []
    seen = {}
    for node, _ in nodes:
        role = node.getRole()
        states = node.getState()
        actionable = role in CONTROL_ROLES
        # A control is what a label promises; a text that reads the same (a
        # field's label before it) comes second.
        if node.name not in seen or (actionable and seen[node.name].getRole() not in CONTROL_ROLES):
            seen[node.name] = node
        if actionable and not node.name.strip():
            faults.append("%s: no name: %s" % (screen, describe(node)))
        if actionable and node.name.strip() and node.description.strip() == node.name.strip():
            faults.append("%s: description repeats the name: %s" % (screen, describe(node)))
        if (role == pyatspi.ROLE_PUSH_BUTTON and states.contains(pyatspi.STATE_CHECKED)
                and not states.contains(pyatspi.STATE_SELECTABLE)):
            faults.append("%s: toggle without a state when off: %s" % (screen, describe(node)))
    for name, (role, description, state) in promised.items():
        node = seen.get(name)
        if node is None:
            faults.append("%s: nothing reads %r" % (screen, name))
            continue
        if role is not None and node.getRole() != role:
            faults.append("%s: %r is a %s" % (screen, name, node.getRoleName()))
        if node.description != description:
            faults.append("%s: %r reads %r after it, not %r" % (screen, name, node.description, description))
        if state is not None and not node.getState().contains(state):
            faults.append("%s: %r is not %s" % (screen, name, pyatspi.stateToString(state)))
    return faults


def read_line(program, expected):
    line = program.stdout.readline().strip()
    if line != expected:
        raise SystemExit("the program said %r, not %r" % (line, expected))


def main():
    faults = []
    with running(sys.argv[1]) as program:
        read_line(program, "login")
        app = application_of(program.pid)
        nodes = shown_nodes(app)
        print("login: %d nodes" % len(nodes))
        for node, depth in nodes:
            print("  " * depth + describe(node))
        faults += faults_of("login", nodes, LOGIN)

        program.stdin.write("signin\n")
        program.stdin.flush()
        read_line(program, "shell")
        nodes = shown_nodes(app)
        print("shell: %d nodes" % len(nodes))
        for node, depth in nodes:
            print("  " * depth + describe(node))
        faults += faults_of("shell", nodes, SHELL)
    for fault in faults:
        print("FAULT " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
