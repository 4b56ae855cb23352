#!/usr/bin/env python3
"""Push channel figures of the real tarsa_daemon against the fake cloud on loopback.

1. Stall: how long the main thread (and so the event loop) is held by one start of the
   push channel when a cloud host is blackholed: a loopback listener whose backlog is
   full and that never accepts, so SYNs are dropped and connects hang until their limit.
   Measured from the daemon's own log lines, timestamped here as they arrive:
   "[push_controller_start]starting the push channel" to the start's result line. While
   it lasts, the command port is asked for the download list every 200 ms: its answers
   show whether the lists' lock was held across the exchanges.
2. Idle cost: with the channel up and no push messages (the agent answers heartbeats
   only), CPU time and context switches of the whole daemon and of its push thread
   ("tarsa_push") over IDLE_SECONDS (default 60).

Usage: bench/push/measure.py [build-dir]   (default build-bench-push/, a release build)
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build-bench-push")
IDLE_SECONDS = int(os.environ.get("IDLE_SECONDS", "60"))
CLK_TCK = os.sysconf("SC_CLK_TCK")


def build():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "tarsa_daemon", "fake_cloud", "tarsa_db",
                    "tarsa_event"], check=True, stdout=subprocess.DEVNULL)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http(port, method, target, body=""):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    req = f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
    if method == "POST":
        req += f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
    s.sendall((req + "\r\n" + body).encode())
    data = b""
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    s.close()
    return data.split(b"\r\n\r\n", 1)[1].decode()


class Blackhole:
    """A listener with a full backlog that never accepts: further SYNs are dropped."""

    def __init__(self):
        self.ls = socket.socket()
        self.ls.bind(("127.0.0.1", 0))
        self.ls.listen(0)
        self.port = self.ls.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            try:
                c.connect(("127.0.0.1", self.port))
            except BlockingIOError:
                pass
            self.fillers.append(c)
        time.sleep(0.2)


def cmd_list(port):
    """One CMD_GET_DOWNLOADING_LIST over the command port; seconds it took, or None."""
    req = json.dumps({"type": 1, "body": json.dumps({"cmdCode": 6, "cmdBody": ""})}).encode()
    t0 = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=15)
        s.sendall(struct.pack(">Ii", 1234567890, len(req)) + req)
        head = s.recv(8)
        if len(head) < 8:
            return None
        s.close()
    except OSError:
        return None
    return time.monotonic() - t0


class Daemon:
    def __init__(self, work, env):
        self.lines = []  # (monotonic time, text)
        media = os.path.join(work, "media")
        os.makedirs(os.path.join(media, "disk1"), exist_ok=True)
        os.makedirs(os.path.join(work, "var"), exist_ok=True)
        with open(os.path.join(work, "db.conf"), "w") as f:
            f.write("device_id=0A1B2C3D4E5F\npassword=change-me\ndevice_name=TARSA-R1\n"
                    "dlna_name=Tarsa Media\nfw_version=V1.0.0\n")
        self.cmd_port = free_port()
        full = dict(os.environ)
        full.update({
            "TARSA_MEDIA_ROOT": media, "TARSA_VAR_DIR": os.path.join(work, "var"),
            "TARSA_PID_FILE": os.path.join(work, "var", "tarsa_daemon.pid"),
            "TARSA_DB_PROGRAM": os.path.join(BUILD, "tests", "tarsa_db"),
            "TARSA_EVENT_PROGRAM": os.path.join(BUILD, "tests", "tarsa_event"),
            "TARSA_FAKE_DB_FILE": os.path.join(work, "db.conf"),
            "TARSA_FAKE_EVENT_LOG": os.path.join(work, "event.log"),
            "TARSA_LOCAL_SOCKET": os.path.join(work, "var", "tarsaevent.susock"),
            "TARSA_CMD_BIND": "127.0.0.1", "TARSA_CMD_PORT": str(self.cmd_port), "TARSA_LOG_LEVEL": "4",
        })
        full.update(env)
        self.proc = subprocess.Popen([os.path.join(BUILD, "tarsa_daemon"), "-d", "disk1", "-o", "downloads"],
                                     env=full, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            self.lines.append((time.monotonic(), raw.decode(errors="replace").rstrip()))

    def wait_line(self, text, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for t, line in list(self.lines):
                if text in line:
                    return t, line
            time.sleep(0.02)
        return None, None

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def stall(work, settings, what, env):
    d = Daemon(work, {**settings, **env})
    t0, _ = d.wait_line("starting the push channel", 30)
    latencies = []
    while t0 is not None:
        done, line = d.wait_line("push_sdk_start_work_thread", 0.2)
        if done is not None:
            break
        lat = cmd_list(d.cmd_port)
        if lat is not None:
            latencies.append(lat)
    d.stop()
    if t0 is None or done is None:
        print(f"stall [{what}]: no result line")
        return
    worst = max(latencies) * 1000 if latencies else float("nan")
    print(f"stall [{what}]: {done - t0:.2f} s  ({line.split('] ', 1)[-1]}); "
          f"command port during it: {len(latencies)} list queries, slowest {worst:.1f} ms")


def task_stats(pid):
    """{thread name: (voluntary, involuntary switches)} and the process CPU seconds."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                st = dict(l.split(":", 1) for l in f if ":" in l)
            name = f"{st['Name'].strip()}/{tid}"
            out[name] = (int(st["voluntary_ctxt_switches"]), int(st["nonvoluntary_ctxt_switches"]))
        except (OSError, KeyError):
            pass
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / CLK_TCK
    return out, cpu


def idle(work, settings, fake_port):
    d = Daemon(work, settings)
    t, _ = d.wait_line("push agent connected", 30)
    if t is None:
        print("idle: the channel did not come up; the daemon's log ends with:")
        for _, line in d.lines[-15:]:
            print("   ", line)
        d.stop()
        return
    time.sleep(2)
    tiny0 = int(http(fake_port, "GET", "/_fake/count?name=push.tiny"))
    a, cpu_a = task_stats(d.proc.pid)
    time.sleep(IDLE_SECONDS)
    b, cpu_b = task_stats(d.proc.pid)
    tiny1 = int(http(fake_port, "GET", "/_fake/count?name=push.tiny"))
    with open(f"/proc/{d.proc.pid}/status") as f:
        rss = [l.strip() for l in f if l.startswith(("VmRSS", "VmHWM"))]
    d.stop()
    print(f"idle over {IDLE_SECONDS} s with the channel up: CPU {cpu_b - cpu_a:.2f} s; "
          f"tiny heartbeats sent {tiny1 - tiny0}; {', '.join(rss)}")
    total = 0
    for name in sorted(b):
        if name not in a:
            continue
        v = b[name][0] - a[name][0]
        n = b[name][1] - a[name][1]
        total += v + n
        print(f"  thread {name:24s} wake-ups {v + n:5d} ({(v + n) / IDLE_SECONDS:.2f}/s)")
    print(f"  all threads              wake-ups {total:5d} ({total / IDLE_SECONDS:.2f}/s)")


def main():
    build()
    work = tempfile.mkdtemp(prefix="tarsa-push-bench.")
    ports = os.path.join(work, "ports")
    fake = subprocess.Popen([os.path.join(BUILD, "tests", "fake_cloud"), "--port-file", ports],
                            stdout=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(ports):
                break
            time.sleep(0.05)
        port = {k: int(v) for k, v in (l.split() for l in open(ports))}
        http(port["http"], "POST", "/_fake/set", "push.device_id=0a1b2c3d4e5f&device.password=change-me")
        for name in ("token", "app"):
            with open(os.path.join(work, f"{name}.pem"), "w") as f:
                f.write(http(port["http"], "GET", f"/_fake/push/key?name={name}"))
        settings = {
            "TARSA_PUSH_HOST": f"127.0.0.1:{port['http']}", "TARSA_DEVICE_HOST": f"127.0.0.1:{port['http']}",
            "TARSA_PUSH_AGENT_HOST": f"127.0.0.1:{port['agent']}",
            "TARSA_PUSH_TOKEN_KEY": os.path.join(work, "token.pem"),
            "TARSA_PUSH_APP_KEY": os.path.join(work, "app.pem"),
        }
        hole = Blackhole()
        stall(os.path.join(work, "a"), settings, "push REST host blackholed",
              {"TARSA_PUSH_HOST": f"127.0.0.1:{hole.port}"})
        stall(os.path.join(work, "b"), settings, "device host blackholed",
              {"TARSA_DEVICE_HOST": f"127.0.0.1:{hole.port}"})
        idle(os.path.join(work, "c"), settings, port["http"])
    finally:
        fake.terminate()
        fake.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
