#!/usr/bin/python3
# Reads the desktop program's page through the accessibility bus (AT-SPI), as
# a screen reader would: texts, and the place and state of its controls.
#   atspi.py text PATTERN        prints the first group of the first text that
#                                matches the regular expression; exits 1 when none
#   atspi.py has ROLE NAME       exits 0 when an element with that role and name exists
#   atspi.py center ROLE NAME    prints "X Y", the element's centre on the screen
#   atspi.py selected ROLE NAME  exits 0 when the element is selected
#   atspi.py names ROLE          prints the names of the elements with that role,
#                                one a line, in the page's order
#   atspi.py where PATTERN       prints "X Y", where on the screen the first
#                                match of the regular expression in a text
#                                begins (its first character's centre, also
#                                when scrolled out of sight); exits 1 when none
#   atspi.py locate ROLE NAME... prints one JSON object: each NAME's centre
#                                [X, Y], the element of that role named NAME,
#                                or else whose text's first line is NAME
#                                (null when none); one walk for all of them
#   atspi.py top X Y PATTERN     prints the first group of the last match of
#                                PATTERN before the character shown at (X, Y)
#                                (or the first one found below it): which
#                                numbered paragraph is at the top of a pane;
#                                exits 1 when none
# The program must run on a session bus with the accessibility bus started.
import re
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP = "notewisp"


def child_at(node, i):
    """The node's child at index i, or None when it went away meanwhile: an
    element that leaves between the count and the question (while a document
    goes in, or a process of the engine the tree pointed into ends) is no
    longer there to be found."""
    try:
        return node.get_child_at_index(i)
    except gi.repository.GLib.Error:
        return None


def nodes():
    """Every element of the program's windows, depth first."""
    desktop = Atspi.get_desktop(0)
    stack = []
    for i in range(desktop.get_child_count()):
        app = child_at(desktop, i)
        try:
            if app is not None and app.get_name() == APP:
                stack.append(app)
        except gi.repository.GLib.Error:
            pass
    while stack:
        node = stack.pop()
        yield node
        try:
            count = node.get_child_count()
        except gi.repository.GLib.Error:
            continue
        for i in reversed(range(count)):
            child = child_at(node, i)
            if child is not None:
                stack.append(child)


def text_of(node):
    try:
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except (gi.repository.GLib.Error, TypeError):
        return ""


def find(role, name):
    for node in nodes():
        try:
            if node.get_role_name() == role and node.get_name() == name:
                return node
        except gi.repository.GLib.Error:
            pass
    return None


def locate(role, names):
    found = dict.fromkeys(names)
    for node in nodes():
        try:
            if node.get_role_name() != role:
                continue
            name = node.get_name()
            key = name if name in found else text_of(node).split("\n")[0].strip()
            if key in found and found[key] is None:
                box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
                found[key] = [box.x + box.width // 2, box.y + box.height // 2]
        except gi.repository.GLib.Error:
            pass
    return found


def element_at(x, y):
    """The innermost element of the program's windows at a screen point."""
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = child_at(desktop, i)
        try:
            if app is None or app.get_name() != APP:
                continue
            count = app.get_child_count()
        except gi.repository.GLib.Error:
            continue
        for j in range(count):
            node = child_at(app, j)
            if node is None or not contains(node, x, y):
                continue
            while True:
                try:
                    inner = Atspi.Component.get_accessible_at_point(node, x, y, Atspi.CoordType.SCREEN)
                except (gi.repository.GLib.Error, TypeError, NotImplementedError):
                    inner = None
                if inner is None or inner == node:
                    # The engine's part answers no such question across its border: its children are asked.
                    inner = None
                    try:
                        for k in range(node.get_child_count() - 1, -1, -1):
                            child = node.get_child_at_index(k)
                            if child is not None and contains(child, x, y):
                                inner = child
                                break
                    except gi.repository.GLib.Error:
                        inner = None
                if inner is None:
                    break
                node = inner
            return node
    return None


def contains(node, x, y):
    try:
        box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
    except (gi.repository.GLib.Error, TypeError, NotImplementedError):
        return False
    return box.x <= x < box.x + box.width and box.y <= y < box.y + box.height


def number_at(x, y, pattern):
    """PATTERN's group in the paragraph shown at the point, None when none shows there."""
    node = element_at(x, y)
    if node is None:
        return None
    try:
        at = Atspi.Text.get_offset_at_point(node, x, y, Atspi.CoordType.SCREEN)
    except (gi.repository.GLib.Error, TypeError, NotImplementedError):
        return None
    if at < 0:
        return None
    text = text_of(node)
    start = text.rfind("\n", 0, at) + 1
    end = text.find("\n", at)
    line = text[start : end if end >= 0 else len(text)]
    # On a blank line between two paragraphs, the one that follows is the one at the top.
    matches = list(pattern.finditer(text))
    if line.strip() == "":
        after = [m for m in matches if m.start() >= at]
        m = after[0] if after else None
    else:
        before = [m for m in matches if m.start() <= at]
        m = before[-1] if before else None
    if m is None:
        return None
    return m.group(1) if m.groups() else m.group(0)


def main(argv):
    what = argv[1]
    if what == "locate":
        import json

        print(json.dumps(locate(argv[2], argv[3:]), ensure_ascii=False))
        return 0
    if what == "text":
        pattern = re.compile(argv[2])
        for node in nodes():
            m = pattern.search(text_of(node))
            if m:
                print(m.group(1) if m.groups() else m.group(0))
                return 0
        return 1
    if what == "where":
        pattern = re.compile(argv[2])
        for node in nodes():
            m = pattern.search(text_of(node))
            if m:
                box = Atspi.Text.get_character_extents(node, m.start(), Atspi.CoordType.SCREEN)
                print(box.x + box.width // 2, box.y + box.height // 2)
                return 0
        return 1
    if what == "top":
        x, y, pattern = int(argv[2]), int(argv[3]), re.compile(argv[4], re.M)
        # Straight down to the element at the point (fast: no walk over the page), whose text holds many
        # paragraphs (an editor is one element): the character at the point tells which shows there.
        for dy in range(0, 240, 6):
            found = number_at(x, y + dy, pattern)
            if found is not None:
                print(found)
                return 0
        return 1
    if what == "names":
        for node in nodes():
            try:
                if node.get_role_name() == argv[2]:
                    print(node.get_name())
            except gi.repository.GLib.Error:
                pass
        return 0
    node = find(argv[2], argv[3])
    if node is None:
        return 1
    if what == "has":
        return 0
    if what == "center":
        box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
        print(box.x + box.width // 2, box.y + box.height // 2)
        return 0
    if what == "selected":
        return 0 if node.get_state_set().contains(Atspi.StateType.SELECTED) else 1
    raise SystemExit(f"unknown request {what}")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
