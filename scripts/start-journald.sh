#!/usr/bin/env bash
# Starts the system journal daemon for the tests when none runs (containers and CI machines
# often have no init that would). Idempotent; without root it only reports and succeeds, and
# the journal tests then skip themselves.
set -u
socket=/run/systemd/journal/socket
daemon=/lib/systemd/systemd-journald

journald_running() {
  grep -qsx systemd-journal /proc/[0-9]*/comm
}

# A socket left behind by a daemon that has gone refuses every entry: only a socket with a
# daemon behind it (or under a systemd init, which restarts its own) counts.
if [ -S "$socket" ] && { journald_running || grep -qsx systemd /proc/1/comm; }; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "start-journald: not root, journald not started" >&2
  exit 0
fi
if [ ! -x "$daemon" ]; then
  echo "start-journald: $daemon not found" >&2
  exit 0
fi

# A stale socket would make the wait below succeed at once; the daemon binds a new one.
rm -f "$socket"
# Detached from this shell so that it outlives the test command.
setsid "$daemon" </dev/null >/dev/null 2>&1 &

for _ in $(seq 50); do
  if [ -S "$socket" ]; then
    exit 0
  fi
  sleep 0.1
done
echo "start-journald: $socket did not appear" >&2
exit 0
