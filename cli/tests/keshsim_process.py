"""keshsim as the keshctl tests run it: started in the foreground, waited for
until its ready line, its output read on so that it never blocks on a full
pipe, and stopped by its pid."""
import os
import signal
import subprocess
import threading
import time


def start(args, env, wait_s=20):
    """(process, lines it printed, whether it got ready); a process that did
    not get ready is already ended."""
    sim = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                           text=True)
    lines = []
    deadline = time.monotonic() + wait_s
    while time.monotonic() < deadline:
        line = sim.stdout.readline()
        if not line:
            break
        lines.append(line)
        if line.startswith("keshsim ready"):
            threading.Thread(target=sim.stdout.read, daemon=True).start()
            threading.Thread(target=sim.stderr.read, daemon=True).start()
            return sim, lines, True
    sim.kill()
    lines.append(sim.stderr.read())
    sim.wait(timeout=10)
    return sim, lines, False


def stop(sim):
    """SIGTERM, and SIGKILL when it has not ended 10 s later."""
    os.kill(sim.pid, signal.SIGTERM)
    try:
        sim.wait(timeout=10)
    except subprocess.TimeoutExpired:
        sim.kill()
        sim.wait(timeout=10)
