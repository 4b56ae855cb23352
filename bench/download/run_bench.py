#!/usr/bin/env python3
"""Download engine benchmark, run by hand (not by CI).

Fetches a 1 GiB file from a loopback nginx into a tmpfs folder (/dev/shm) five times
each with segdl, curl -o, wget -O and aria2c -x1, and reports median wall time, CPU time
(user + sys) and peak RSS from /usr/bin/time, with ratios against curl. Then measures
how closely segdl keeps a speed limit of 500 KiB/s and 5 MiB/s over 10 s.

    bench/download/run_bench.py [--runs 5] [--size-mib 1024] [--build DIR]

segdl is built in a Release build without sanitizers (default folder build-bench).
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, timeout=10):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def build_segdl(build_dir):
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DTARSA_TESTS=OFF",
                    "-DTARSA_SANITIZE=OFF", "-DTARSA_TSAN=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j2", "--target", "segdl"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build_dir, "segdl")


def start_nginx(root, workdir):
    port = free_port()
    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"):
        os.makedirs(os.path.join(workdir, "tmp", t), exist_ok=True)
    temps = "".join("  %s_temp_path %s/tmp/%s;\n" % (t, workdir, t)
                    for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    conf = ("%sworker_processes 1;\nmaster_process off;\npid %s/nginx.pid;\nerror_log %s/error.log;\n"
            "events { worker_connections 64; }\nhttp {\n  access_log off;\n%s"
            "  default_type application/octet-stream;\n  sendfile on;\n"
            "  server {\n    listen 127.0.0.1:%d;\n    root %s;\n  }\n}\n"
            % ("user root;\n" if os.geteuid() == 0 else "", workdir, workdir, temps, port, root))
    path = os.path.join(workdir, "nginx.conf")
    with open(path, "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["nginx", "-p", workdir, "-c", path, "-g", "daemon off;"])
    if not wait_port(port):
        proc.kill()
        sys.exit("nginx did not start")
    return proc, port


def timed(cmd, cwd):
    """Runs cmd under /usr/bin/time; returns (wall s, cpu s, peak RSS KiB, exit code)."""
    out = tempfile.NamedTemporaryFile(delete=False)
    out.close()
    r = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", out.name] + cmd, cwd=cwd,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out.name) as f:
        fields = f.read().split()[-4:]
    os.unlink(out.name)
    wall, user, sys_, rss = float(fields[0]), float(fields[1]), float(fields[2]), int(fields[3])
    return wall, user + sys_, rss, r.returncode


def clear(folder):
    for name in os.listdir(folder):
        p = os.path.join(folder, name)
        if os.path.isdir(p):
            shutil.rmtree(p)
        else:
            os.unlink(p)


def rate_at_limit(segdl, url, out, kib):
    clear(out)
    proc = subprocess.Popen([segdl, "-p", out, "--limit", str(kib), url], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    part = os.path.join(out, "big.bin.bcache")
    time.sleep(2.0)

    def size():
        try:
            return os.stat(part).st_size
        except OSError:
            return 0
    # The file grows in flushes of about 100 KiB, each written right after the buffer
    # filled: time the first flush after the start mark and the first flush 10 s later.
    def next_edge(after):
        last = size()
        while True:
            time.sleep(0.002)
            now, cur = time.monotonic(), size()
            if cur != last and now >= after:
                return now, cur
            last = cur
    t0, s0 = next_edge(time.monotonic())
    t1, s1 = next_edge(t0 + 10.0)
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    return (s1 - s0) / (t1 - t0) / 1024.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    args = ap.parse_args()

    segdl = build_segdl(args.build)
    work = tempfile.mkdtemp(prefix="tarsa-bench-", dir="/dev/shm")
    src, out = os.path.join(work, "src"), os.path.join(work, "out")
    os.makedirs(src)
    os.makedirs(out)
    with open(os.path.join(src, "big.bin"), "wb") as f:
        block = os.urandom(1 << 20)
        for _ in range(args.size_mib):
            f.write(block)
    nginx, port = start_nginx(src, work)
    url = "http://127.0.0.1:%d/big.bin" % port
    tools = {
        "segdl": [segdl, "-p", out, url],
        "curl": ["curl", "-s", "-o", os.path.join(out, "big.bin"), url],
        "wget": ["wget", "-q", "-O", os.path.join(out, "big.bin"), url],
        "aria2c": ["aria2c", "-q", "-x1", "--file-allocation=none", "--allow-overwrite=true", "-d", out,
                   "-o", "big.bin", url],
    }
    results = {name: [] for name in tools}
    try:
        for run in range(args.runs):
            for name, cmd in tools.items():  # interleaved so that drift hits all alike
                clear(out)
                wall, cpu, rss, rc = timed(cmd, out)
                if rc != 0:
                    print("%s failed with %d" % (name, rc), file=sys.stderr)
                got = os.path.getsize(os.path.join(out, "big.bin")) if os.path.exists(os.path.join(out, "big.bin")) else -1
                if got != args.size_mib << 20:
                    print("%s wrote %d bytes" % (name, got), file=sys.stderr)
                results[name].append((wall, cpu, rss))
        med = {n: tuple(statistics.median(r[i] for r in rs) for i in range(3)) for n, rs in results.items()}
        cw, cc, cr = med["curl"]
        print("\n%d MiB over loopback into tmpfs, median of %d runs" % (args.size_mib, args.runs))
        print("| program | wall s | CPU s | peak RSS MiB | wall / curl | CPU / curl | RSS / curl |")
        print("|---|---|---|---|---|---|---|")
        for n, (w, c, r) in med.items():
            print("| %s | %.3f | %.3f | %.1f | %.2f | %.2f | %.2f |" % (n, w, c, r / 1024.0, w / cw, c / cc, r / cr))
        print("\nSpeed limit (segdl, average over 10 s):")
        print("| limit KiB/s | measured KiB/s | error |")
        print("|---|---|---|")
        for kib in (500, 5120):
            got = rate_at_limit(segdl, url, out, kib)
            print("| %d | %.1f | %+.2f%% |" % (kib, got, (got - kib) * 100.0 / kib))
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
