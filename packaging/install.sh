#!/usr/bin/env bash
# Installs or upgrades the server as a systemd service:
#
#   PREFIX/handheld-server                   the executable (root's, read-only)
#   PREFIX/settings.json, state.json         written on the first install only
#   PREFIX/log/, PREFIX/goods/               the log and data folders
#   /etc/systemd/system/handheld-server.service
#   /etc/systemd/system/handheld-server-gave-up.service  (the line when restarts give up)
#
# The server reads its settings from the folder that holds its executable
# and asks for its address and port on the console when it was never set
# up. A service has no console, so the first install writes those answers
# (--ip, --port) into settings.json and marks the server as set up in
# state.json. An upgrade stops the service, replaces the executable and the
# unit, keeps settings.json, state.json, the log and the data, and starts
# the service again when it was running.
#
# Run as root for a real installation: it creates the system user, gives
# it the folders and calls systemctl. With --root (a staging folder, like
# DESTDIR), --no-system, or run by another user, it only lays out files.
set -euo pipefail

usage() {
  cat <<'EOF'
Usage: packaging/install.sh [options]
  --ip ADDR      first install: the IPv4 address the server listens on and
                 announces to the handhelds (required when settings.json
                 does not exist yet)
  --port N       first install: its port (default 3000)
  --prefix DIR   install folder (default /opt/handheld-server)
  --user NAME    system user and group the service runs as (default
                 handheld-server)
  --exe PATH     server executable to install (default build-server/src/handheld-server,
                 the one ./scripts/start.sh builds; built first when missing)
  --root DIR     lay the files out under DIR instead of /; implies --no-system
  --no-system    do not create the user, change owners or call systemctl
  --no-start     do not start the service (it is still enabled)
EOF
}

fail() {
  echo "install.sh: $*" >&2
  exit 1
}

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
exe=""
prefix=/opt/handheld-server
user=handheld-server
root=""
ip=""
port=""
system=1
start=1

while [ $# -gt 0 ]; do
  case "$1" in
    --ip | --port | --prefix | --user | --exe | --root) [ $# -ge 2 ] || fail "$1 needs a value" ;;
  esac
  case "$1" in
    --ip) ip="$2"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    --prefix) prefix="$2"; shift 2 ;;
    --user) user="$2"; shift 2 ;;
    --exe) exe="$2"; shift 2 ;;
    --root) root="$2"; shift 2 ;;
    --no-system) system=0; shift ;;
    --no-start) start=0; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; fail "unknown option $1" ;;
  esac
done

# The folder goes into the unit file unquoted and into sed below.
[[ "$prefix" =~ ^(/[A-Za-z0-9._-]+)+$ ]] || fail "--prefix must be an absolute path of letters, digits, '.', '_' and '-', not '$prefix'"
case "$prefix" in
  /home/* | /root/* | /run/user/*) fail "--prefix must lie outside home folders: the unit hides them from the service" ;;
esac
[[ "$user" =~ ^[a-z_][a-z0-9_-]*$ ]] || fail "--user must be a system user name, not '$user'"
if [ -n "$root" ]; then
  mkdir -p "$root"
  root="$(cd "$root" && pwd)"
  system=0
fi
if [ "$(id -u)" -ne 0 ]; then system=0; fi

dest="$root$prefix"
unit_dir="$root/etc/systemd/system"
unit=handheld-server.service

# The answers of the first-run questions, checked the way a service needs
# them: the probe that refuses a second instance binds IPv4 only, and a
# port of 0 would put the server on a port no handheld knows.
if [ ! -e "$dest/settings.json" ]; then
  [ -n "$ip" ] || fail "first install: give --ip, the address of this PC that the handhelds reach"
  octet='(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])'
  [[ "$ip" =~ ^$octet\.$octet\.$octet\.$octet$ ]] || fail "--ip must be an IPv4 address such as 192.168.1.10, not '$ip'"
  port="${port:-3000}"
  if ! [[ "$port" =~ ^[1-9][0-9]{0,4}$ ]] || [ "$port" -gt 65535 ]; then
    fail "--port must be a number from 1 to 65535, not '$port'"
  fi
elif [ -n "$ip" ] || [ -n "$port" ]; then
  echo "settings.json is kept: --ip and --port apply to a first install only (edit server.connection in $dest/settings.json)"
fi

# What is installed: the build checked only once the answers are known.
if [ -z "$exe" ]; then
  # The executable ./scripts/start.sh builds; built here when it is not.
  exe="$repo/build-server/src/handheld-server"
  if [ ! -x "$exe" ]; then
    echo "No server built in $repo/build-server yet: building it (scripts/build_server.sh)"
    "$repo/scripts/build_server.sh" || fail "the server's build failed"
  fi
fi
if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then fail "no server executable at $exe (build it first, or give --exe)"; fi

# systemctl only where systemd runs the machine (not, say, in a container
# started without it); the unit is then in place for when it does.
systemd=0
if [ "$system" -eq 1 ] && [ -d /run/systemd/system ]; then systemd=1; fi

was_active=0
if [ "$system" -eq 1 ]; then
  if ! getent group "$user" >/dev/null; then groupadd --system "$user"; fi
  if ! getent passwd "$user" >/dev/null; then
    useradd --system --gid "$user" --home-dir "$prefix" --no-create-home --shell /usr/sbin/nologin "$user"
  fi
  # Stopped before the executable changes, so that the old run ends
  # cleanly and records its stop.
  if [ "$systemd" -eq 1 ] && systemctl is-active --quiet "$unit"; then
    was_active=1
    systemctl stop "$unit"
  fi
fi

first=0
[ -e "$dest/state.json" ] || first=1
mkdir -p "$dest" "$dest/log" "$unit_dir"

# Replaced by a rename, so a folder never holds half an executable.
install -m 0755 "$exe" "$dest/handheld-server.new"
mv -f "$dest/handheld-server.new" "$dest/handheld-server"

# In the server's own form of these files: keys sorted, four spaces, the
# port as text as the first-run dialogue stores it.
if [ ! -e "$dest/settings.json" ]; then
  mkdir -p "$dest/goods"
  printf '{\n    "server": {\n        "connection": {\n            "ip": "%s",\n            "port": "%s"\n        }\n    }\n}' \
    "$ip" "$port" >"$dest/settings.json"
  # It may come to hold the management token: readable by its owner only.
  chmod 0600 "$dest/settings.json"
fi
if [ ! -e "$dest/state.json" ]; then
  printf '{\n    "inited": true\n}' >"$dest/state.json"
fi

# The server's unit, and the one that reports when systemd gives up
# restarting it.
for name in "$unit" handheld-server-gave-up.service; do
  sed -e "s|@PREFIX@|$prefix|g" -e "s|@USER@|$user|g" "$here/$name.in" >"$unit_dir/$name.new"
  chmod 0644 "$unit_dir/$name.new"
  mv -f "$unit_dir/$name.new" "$unit_dir/$name"
done

if [ "$system" -eq 1 ]; then
  # The server rewrites settings.json and state.json through a temporary
  # file in the folder and creates its folders there: the folder and those
  # files are the service user's. The executable stays root's. What lies
  # inside log/ and the data folder is left as it is.
  chown root:root "$dest/handheld-server"
  chown "$user:$user" "$dest" "$dest/log" "$dest/settings.json" "$dest/state.json"
  if [ -d "$dest/goods" ]; then chown "$user:$user" "$dest/goods"; fi
fi
if [ "$systemd" -eq 1 ]; then
  systemctl daemon-reload
  systemctl enable --quiet "$unit"
  if [ "$start" -eq 1 ] && { [ "$first" -eq 1 ] || [ "$was_active" -eq 1 ]; }; then
    systemctl start "$unit"
  fi
fi

if [ "$first" -eq 1 ]; then
  echo "Installed the server in $dest; the unit is $unit_dir/$unit"
else
  echo "Upgraded the server in $dest; settings, state, log and data kept"
fi
if [ "$system" -eq 0 ]; then
  echo "No user, owners or systemctl: files laid out only"
elif [ "$systemd" -eq 0 ]; then
  echo "systemd does not run this machine: the unit is installed but not enabled or started"
fi
