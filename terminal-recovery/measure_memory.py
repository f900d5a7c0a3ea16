#!/usr/bin/env python3
"""Resident memory of orvel-terminal-recovery holding N sessions of 200x50
with 10000 lines of coloured scrollback each.

usage: measure_memory.py [path/to/orvel-terminal-recovery] [sessions]
"""
import json
import os
import subprocess
import sys
import tempfile
import time

binary = sys.argv[1] if len(sys.argv) > 1 else "build/release/terminal-recovery/orvel-terminal-recovery"
sessions = int(sys.argv[2]) if len(sys.argv) > 2 else 50


def coloured_output(lines):
    out = []
    for i in range(lines):
        for w in range(12):
            if w % 3 == 0:
                out.append(f"\x1b[3{(i + w) % 8};4{(i + w // 3) % 8}m")
            if w % 5 == 4:
                out.append("\x1b[1m")
            out.append(f"word{i:05}-{w:02} ")
            if w % 5 == 4:
                out.append("\x1b[22m")
        out.append("\x1b[0m\r\n")
    return "".join(out).encode()


def status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = value.strip()
    return fields


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    data = coloured_output(10050)
    chunk = 65536
    lines = []
    for start in range(0, len(data), chunk):
        lines.append(list(data[start:start + chunk]))
    with tempfile.TemporaryDirectory() as tmp:
        env = dict(os.environ, ORVEL_TERMINAL_RECOVERY_DIR=tmp)
        proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

        def send(obj):
            proc.stdin.write((json.dumps(obj, separators=(",", ":")) + "\n").encode())

        send({"type": "GetSnapshot", "sessionId": "none"})  # answered once the service runs
        proc.stdin.flush()
        assert proc.stdout.readline() == b'{"type":"NotFound"}\n'
        baseline = int(status(proc.pid)["VmRSS"].split()[0])
        started = time.monotonic()
        for s in range(sessions):
            sid = f"s{s}"
            send({"type": "StartSession", "sessionId": sid, "cols": 200, "rows": 50})
            proc.stdin.flush()
            assert proc.stdout.readline() == b'{"type":"Ok"}\n'
            for seq, part in enumerate(lines, 1):
                send({"type": "WriteOutput", "sessionId": sid, "data": part, "sequence": seq})
        send({"type": "GetSnapshot", "sessionId": "s0"})
        proc.stdin.flush()
        answer = json.loads(proc.stdout.readline())
        fed = time.monotonic() - started
        st = status(proc.pid)
        fed_cpu = cpu_seconds(proc.pid)
        started = time.monotonic()
        send({"type": "FlushAndShutdown"})
        proc.stdin.flush()
        assert proc.stdout.readline() == b'{"type":"Ok"}\n'
        flush_cpu = cpu_seconds(proc.pid) - fed_cpu
        proc.wait()
        flushed = time.monotonic() - started
        files = [f for f in os.listdir(tmp) if f.endswith(".json")]
        size = sum(os.path.getsize(os.path.join(tmp, f)) for f in files)
        print(f"sessions: {sessions} of 200x50, {len(data)} output bytes each")
        print(f"RSS at start: {baseline} kB")
        print(f"RSS with all sessions: {st['VmRSS']} (peak {st['VmHWM']})")
        print(f"feeding took {fed:.1f} s ({fed_cpu:.1f} s CPU of the service); "
              f"one snapshot stream {len(answer['serialized'])} bytes")
        print(f"FlushAndShutdown wrote {len(files)} files, {size} bytes, in {flushed:.1f} s "
              f"({flush_cpu:.1f} s CPU of the service)")


main()
