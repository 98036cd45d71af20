#!/usr/bin/env python3
"""Zarnik on a real ENiGMA½: the rig installed into the build tree, Zarnik
installed and the plug-in set up as the sysop's guide says, two scripted
telnet callers.

Usage: e2e_test.py BUILD_DIR SOURCE_DIR
The rig is ../shared/bbs/enigma beside the source tree (ZK_ENIGMA_RIG names
another). Exit 0 passed, 1 failed, 77 skipped (no rig).
"""
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import time

BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
RIG = os.environ.get("ZK_ENIGMA_RIG") or os.path.join(SOURCE, "..", "shared", "bbs", "enigma")
TARGET = os.path.join(BUILD, "enigma")        # the rig's installation, kept between runs
STAGE = os.path.join(BUILD, "enigma-e2e")     # Zarnik's installation and files, made afresh
DOOR = os.path.join(STAGE, "zarnik")
SEM = os.path.join(DOOR, "sem")
ENIGMA = os.path.join(TARGET, "enigma-bbs")
LOG = os.path.join(ENIGMA, "logs", "enigma-bbs.log")
CALLS = os.path.join(STAGE, "calls")
USERS = {"A": ("Jade Willows", "jadepass1"), "B": ("Rex Ortega", "rexpass22")}
LOGON, LOGOFF = " has just logged into Node ", " has just logged off Node "
STALE = b"\x1b[1;31mSTALE ALERT FROM AN EARLIER CALL\x1b[0m\r\n"

failures = []


def check(ok, what):
    print(("ok     " if ok else "FAILED ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def install(port):
    """The rig (npm's work reused when node_modules is there), then Zarnik as the guide says."""
    if os.path.exists(os.path.join(TARGET, "enigma.pid")):
        subprocess.run(["bash", os.path.join(RIG, "down.sh"), TARGET], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    env = dict(os.environ, ENIGMA_PORT=str(port),
               npm_config_cache=os.path.join(BUILD, "npm-cache"))
    started = time.monotonic()
    try:
        out = run(["bash", os.path.join(RIG, "setup.sh"), TARGET], env=env).stdout.decode()
    except subprocess.CalledProcessError as e:
        sys.exit("rig setup failed:\n" + e.stdout.decode())
    print("rig set up in %.1f s (%s)" % (time.monotonic() - started, out.strip().splitlines()[-1]))

    shutil.rmtree(STAGE, ignore_errors=True)
    prefix = os.path.join(STAGE, "usr")
    run(["cmake", "--install", BUILD, "--prefix", prefix])
    os.makedirs(SEM)
    for name in ("ZARNIKT.ANS", "ZARNIKT.ASC"):
        shutil.copy(os.path.join(prefix, "share", "zarnik", "examples", name), DOOR)
    with open(os.path.join(DOOR, "ZK.CFG"), "w", newline="") as f:
        f.write(SEM + "\r\n4\r\n")
    mods = os.path.join(ENIGMA, "mods", "zarnik")
    shutil.rmtree(mods, ignore_errors=True)
    shutil.copytree(os.path.join(prefix, "share", "zarnik", "enigma", "zarnik"), mods)
    config = os.path.join(ENIGMA, "config", "config.hjson")
    with open(config) as f:
        text = f.read().rstrip()
    assert text.endswith("}"), config
    block = '    zarnik: { doorDirectory: "%s", programs: "%s" }\n' % (DOOR, os.path.join(prefix, "bin"))
    with open(config, "w") as f:
        f.write(text[:-1] + block + "}\n")


def alert(name, message, node):
    """The six lines ZK120LI/ZK120LO append, from the installed template."""
    with open(os.path.join(DOOR, "ZARNIKT.ANS"), "rb") as f:
        lines = re.split(rb"\r\n|\r|\n", f.read())[:6]
    lines[2] += (name + message + str(node)).encode("cp437")
    return b"".join(line + b"\r\n" for line in lines)


class EnigmaLog:
    """ENiGMA½'s log from the start of this run: JSON lines."""

    def __init__(self):
        self.start = os.path.getsize(LOG) if os.path.exists(LOG) else 0

    def entries(self):
        with open(LOG, "rb") as f:
            f.seek(self.start)
            rows = []
            for line in f.read().decode("utf-8", "replace").splitlines():
                try:
                    rows.append(json.loads(line))
                except ValueError:
                    pass
            return rows

    def wait(self, pred, what, timeout=30):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            found = [e for e in self.entries() if pred(e)]
            if found:
                return found[-1]
            time.sleep(0.1)
        raise AssertionError("not in ENiGMA's log within %d s: %s" % (timeout, what))

    def zarnik(self, pattern):
        return [e for e in self.entries() if re.search(pattern, e.get("msg", ""))]


def posted(log, program, name, after=""):
    """Waits for the plug-in's note that program posted name's alert; its node."""
    msg = "Zarnik: %s posted the alert for %s on node" % (program, name)
    entry = log.wait(lambda e: e.get("msg", "").startswith(msg) and e["time"] > after, msg)
    return entry["node"], entry["time"]


def see(c, needle, start, timeout=25):
    """Until needle is in c's data bytes after start: answers a pause, and
    otherwise goes on to the next menu (the doors menu and back) now and then."""
    end = time.monotonic() + timeout
    nudge = time.monotonic() + 3
    while time.monotonic() < end:
        if needle in bytes(c.raw[start:]):
            return True
        if c.text()[-400:].rstrip().endswith("smash your keyboard <<"):
            c.send(" ")
            time.sleep(0.5)
        elif time.monotonic() > nudge:
            c.send("D\r")
            time.sleep(1.5)
            c.send("Q\r")
            nudge = time.monotonic() + 4
        time.sleep(0.2)
    return False


def caller(tag):
    return Caller(tag, port=PORT, outdir=CALLS, verbose=False)


def logged_in(tag):
    c = caller(tag).connect()
    c.login(*USERS[tag])
    c.to_main_menu()
    return c


def count(c, needle):
    return bytes(c.raw).count(needle)


def scenarios(log):
    # Alerts waiting on every node from an earlier call: no caller may see them.
    for n in range(1, 5):
        with open(os.path.join(SEM, "NODE%d.RA" % n), "wb") as f:
            f.write(STALE)
    a = logged_in("A")
    node_a, _ = posted(log, "ZK120LI", "Jade Willows")
    b = logged_in("B")
    node_b, t_b = posted(log, "ZK120LI", "Rex Ortega")

    # B's logon reaches A, as the template's bytes.
    logon_b = alert("Rex Ortega", LOGON, node_b)
    check(see(a, logon_b, 0), "B's logon reaches A's screen as the template's bytes")

    # B hangs up abruptly: one logoff alert on A's screen.
    mark = len(a.raw)
    b.hangup_abrupt()
    b.save()
    _, t_off = posted(log, "ZK120LO", "Rex Ortega", t_b)
    logoff_b = alert("Rex Ortega", LOGOFF, node_b)
    check(see(a, logoff_b, mark), "B's abrupt hang-up reaches A as a logoff alert")

    # B again, leaving through the menu's logoff this time.
    b = logged_in("B")
    node_b2, t_b2 = posted(log, "ZK120LI", "Rex Ortega", t_off)
    check(see(a, alert("Rex Ortega", LOGON, node_b2), 0) and
          count(a, alert("Rex Ortega", LOGON, node_b2)) >= 1, "B's second logon reaches A")
    mark = len(a.raw)
    b.logoff()
    b.save()
    posted(log, "ZK120LO", "Rex Ortega", t_b2)
    check(see(a, alert("Rex Ortega", LOGOFF, node_b2), mark),
          "B's menu logoff reaches A as a logoff alert")

    # A visitor who leaves at the login prompt posts nothing.
    sizes = {n: os.path.getsize(os.path.join(SEM, n)) for n in os.listdir(SEM)}
    runs_before = len(log.zarnik(r"^Zarnik: ZK120L[IO] "))
    gone = len([e for e in log.entries() if e.get("msg", "").startswith("Client disconnected")])
    v = caller("V").connect()
    v.wait(r"log off")
    v.hold(1)
    v.close()
    v.save()
    log.wait(lambda e: len([x for x in log.entries()
                            if x.get("msg", "").startswith("Client disconnected")]) > gone,
             "the visitor's disconnect")
    time.sleep(2)
    check(len(log.zarnik(r"^Zarnik: ZK120L[IO] ")) == runs_before and
          {n: os.path.getsize(os.path.join(SEM, n)) for n in os.listdir(SEM)} == sizes,
          "a visitor who disconnects at the login prompt posts nothing")

    # Let anything doubled arrive, then count: one alert per event, never two.
    see(a, b"\x00never", len(a.raw), timeout=6)
    check(count(a, logoff_b) == 1 if node_b != node_b2 else count(a, logoff_b) == 2,
          "each logoff reaches A once, never twice (%d, nodes %s and %s)" %
          (count(a, logoff_b), node_b, node_b2))
    check(count(a, STALE.rstrip(b"\r\n")) == 0 and count(b, STALE.rstrip(b"\r\n")) == 0,
          "alerts left on a node from before the call are never shown")
    check(len(log.zarnik(r"dropped")) >= 2, "the stale alerts are dropped at each login (logged)")

    # A failing door (ZK.CFG gone): a line in ENiGMA's log, both callers carry on.
    os.rename(os.path.join(DOOR, "ZK.CFG"), os.path.join(DOOR, "ZK.CFG.away"))
    try:
        b = logged_in("B")
        failed = log.wait(lambda e: re.match(r"Zarnik: ZK120LI failed: .*ZK\.CFG", e.get("msg", "")),
                          "ZK120LI's failure")
        check(failed["level"] >= 40, "a failing door leaves a warning in ENiGMA's log: " + failed["msg"])
        for c in (a, b):
            try:
                c.send("D\r")
                c.wait(r"Doors Menu", timeout=15)
                c.send("Q\r")
                c.wait(r"Main Menu", timeout=15)
                c.wait_quiet(1)
                ok = True
            except StepFailed as e:
                ok = False
                print(e)
            check(ok, "caller %s carries on after the failing door (doors menu and back)" % c.name)
        b.logoff()
        b.save()
    finally:
        os.rename(os.path.join(DOOR, "ZK.CFG.away"), os.path.join(DOOR, "ZK.CFG"))
    a.save()


def main():
    global PORT, Caller, StepFailed
    if not os.path.exists(os.path.join(RIG, "setup.sh")):
        print("skipped: no ENiGMA½ rig at %s (set ZK_ENIGMA_RIG)" % RIG)
        return 77
    sys.path.insert(0, RIG)
    from caller import Caller, StepFailed  # noqa: E402
    PORT = free_port()
    install(PORT)
    log = EnigmaLog()
    up = subprocess.run(["bash", os.path.join(RIG, "up.sh"), TARGET], stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT)
    if up.returncode != 0:
        print(up.stdout.decode())
        return 1
    try:
        log.wait(lambda e: e.get("msg") == "Zarnik: active", "the plug-in's start", 20)
        scenarios(log)
    except (AssertionError, StepFailed) as e:
        check(False, str(e))
    finally:
        subprocess.run(["bash", os.path.join(RIG, "down.sh"), TARGET], stdout=subprocess.DEVNULL)
        with open(os.path.join(STAGE, "zarnik-log.txt"), "w") as f:
            for e in log.entries():
                if "Zarnik" in e.get("msg", ""):
                    f.write(json.dumps(e) + "\n")
    if failures:
        print("%d failed; callers' bytes in %s, the plug-in's log lines in %s" %
              (len(failures), CALLS, os.path.join(STAGE, "zarnik-log.txt")))
        return 1
    print("ENiGMA½ end to end: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
