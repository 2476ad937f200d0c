# Sourced by the server scripts. free_ports N prints N free loopback TCP
# ports on one line (held together while they are chosen, so they differ).
# They are chosen below the system's range for outgoing connections: a
# server restarted on its port (a test's outage) must not find it taken as
# the local end of some other program's connection meanwhile.
free_ports() {
  python3 - "$1" <<'PY'
import random, socket, sys
try:
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
except (OSError, ValueError, IndexError):
    low = 32768
socks = []
tries = 0
while len(socks) < int(sys.argv[1]):
    s = socket.socket()
    tries += 1
    # Below the outgoing range when there is room there; else any free port.
    port = random.randrange(10000, low) if low > 11000 and tries < 2000 else 0
    try:
        s.bind(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
PY
}

# stop_pid PID: asks the process to end, waits up to 3 s, then kills it.
stop_pid() {
  local pid=$1 i
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 30); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}
