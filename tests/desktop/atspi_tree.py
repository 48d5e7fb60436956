#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
# Reads the program's window as a screen reader does, through AT-SPI, and checks what it finds:
#   atspi_tree.py idle|recording|stopped
# Prints the tree (role, name, value of every object), then each failed check; exits 1 on any.
#   atspi_tree.py listen
# Prints "role | name" for every name change a screen reader is told of, until it is ended.
import sys
import time

import pyatspi

state = sys.argv[1]

if state == "listen":
    def told(event):
        print("%s | %s" % (event.source.getRoleName(), event.source.name), flush=True)

    pyatspi.Registry.registerEventListener(told, "object:property-change:accessible-name")
    print("listening", flush=True)
    pyatspi.Registry.start()
    sys.exit(0)


def find_frame():
    deadline = time.time() + 20
    while time.time() < deadline:
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is None:
                continue
            for child in app:
                if child is not None and child.name == "Hibarune":
                    return child
        time.sleep(0.2)
    sys.exit("FAIL: no object named 'Hibarune' on the accessibility bus within 20 s")


def value_of(node):
    try:
        value = node.queryValue()
    except NotImplementedError:
        return None
    return (value.currentValue, value.minimumValue, value.maximumValue)


nodes = []


def walk(node, depth):
    nodes.append(node)
    value = value_of(node)
    print("%s%s | %r%s" % ("  " * depth, node.getRoleName(), node.name, "" if value is None else " | value %g of %g..%g" % value))
    for child in node:
        if child is not None:
            walk(child, depth + 1)


frame = find_frame()
walk(frame, 0)

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def with_role(role, name=None):
    return [n for n in nodes if n.getRoleName() == role and (name is None or n.name == name)]


check(frame.getRoleName() == "frame", "the window is a %r, not a frame" % frame.getRoleName())
for name in ("左", "右"):
    meters = with_role("progress bar", name)
    check(len(meters) == 1, "no level indicator named %r" % name)
    for meter in meters:
        value = value_of(meter)
        check(value is not None and value[1] == 0 and value[2] == 100, "meter %r has no value from 0 to 100" % name)
        if value is not None and state == "recording":
            check(value[0] > 0, "meter %r shows %g while a tone plays" % (name, value[0]))
        if value is not None and state == "idle":
            check(value[0] == 0, "meter %r shows %g in silence" % (name, value[0]))
check(len(with_role("push button", "出力先の選択")) == 1, "the '...' button has no name")
for caption in ("録音開始(R)", "停止(S)"):
    check(any(n.name.replace("&", "") == caption for n in with_role("push button")), "no button %r" % caption)
check(len(with_role("slider")) == 1, "no slider")
bars = with_role("status bar")
check(len(bars) == 1, "no status bar")
expected_bar = {"idle": "", "recording": "録音中", "stopped": "録音を停止しました"}[state]
for bar in bars:
    check(bar.name == expected_bar, "the status bar is named %r, not %r" % (bar.name, expected_bar))
    panels = [c for c in bar if c is not None and c.getRoleName() == "label"]
    check(len(panels) == 2, "the status bar has %d panels to read, not 2" % len(panels))
    if state in ("recording", "stopped") and len(panels) == 2:
        check(panels[1].name.endswith("KB") or panels[1].name.endswith("B"), "the size panel reads %r" % panels[1].name)

for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
