#!/usr/bin/env bash
# Walks docs/operations.md on clean Debian 12 trees made by mmdebstrap from Debian's
# archive and booted with systemd-nspawn, as an administrator would, running the
# document's own command blocks (read from the document) wherever it gives them:
#   1. Installing: apt installs build/tgate_*_amd64.deb with its dependencies; the unit
#      is left disabled and nothing runs; the user tgate and the settings file's mode;
#   2. a start without settings stops at the start limit, the journal naming the file;
#   3. the pinned TDLib under the unit's sandbox, with Telegram out of reach: the unit's
#      status line and /api/v1/status say since when Telegram is unreachable;
#   4. Settings and the first sign-in: the QR sign-in on the stand-in Telegram component
#      (copied in for the test), Type=notify's status line, the session file, the
#      watchdog restarting a loop that stopped turning;
#   5. Several accounts: tgate@b beside it, signed in by QR on its own port;
#   6. Upgrading with both running: both restarted on the new binary, signed in again
#      from their sessions, settings and enablement kept;
#   7. Backups: the backup commands, then the restore of each session;
#   8. Moving to a new server: a second tree takes over both accounts from the backups;
#   9. apt remove stops both; apt purge leaves nothing of the package but the user.
# Skips, saying why, where the machine cannot boot a container (the walk needs a booted
# system). Needs root and Debian's archive, so it is not part of scripts/test.sh. Run
# `bash scripts/package.sh` first. The trees are made under /var/tmp and removed at the
# end (KEEP=1 keeps them; TREE_TAR=path keeps mmdebstrap's tree as a tarball there and
# takes it from there the next time).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

debs=(build/tgate_*_amd64.deb)
[ -f "${debs[0]}" ] || { echo "no build/tgate_*_amd64.deb: run bash scripts/package.sh first" >&2; exit 1; }
deb=${debs[-1]}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
for tool in mmdebstrap dpkg-deb python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/setup.sh installs it" >&2; exit 1; }
done
if ! command -v systemd-nspawn >/dev/null; then
  echo "skipped: systemd-nspawn is not installed (package systemd-container)"
  exit 0
fi

work=$(mktemp -d /var/tmp/tgate-walk.XXXXXX)
pids=()
mounted=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ -z "${KEEP:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() {
  echo "FAIL: $*" >&2
  if [ -n "${leader:-}" ]; then nsenter -t "$leader" -a journalctl --no-pager -n 30 >&2 || true; fi
  exit 1
}
pass() { echo "ok: $*"; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1; shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.5
  done
}

# The document's command block number $2 (from 1) after the heading "## $1", its lines
# as they stand there (comments after a command included: the shell drops them).
doc_block() {
  python3 - "$repo/docs/operations.md" "$1" "$2" <<'EOF'
import sys
path, heading, number = sys.argv[1], "## " + sys.argv[2], int(sys.argv[3])
lines = open(path).read().split("\n")
start = lines.index(heading)
blocks, current = [], []
for line in lines[start + 1:]:
    if line.startswith("## "):
        break
    if line.startswith("    "):
        current.append(line[4:])
    elif line.strip() == "" and current:
        current.append("")
    else:
        if current:
            blocks.append(current)
        current = []
if current:
    blocks.append(current)
block = list(blocks[number - 1])
while block and block[-1] == "":
    block.pop()
print("\n".join(block))
EOF
}

version=$(dpkg-deb -f "$deb" Version)
new_version=$version+walk1
token=walk-$(printf '%s' "$RANDOM$RANDOM$RANDOM" | sha256sum | cut -c1-32)

step "the packages: $(basename "$deb") and an upgrade to $new_version"
# The upgrade is the same package under a newer version: dpkg replaces every file, so a
# service left running would run a deleted program.
dpkg-deb -R "$deb" "$work/upgrade"
sed -i "s/^Version: .*/Version: $new_version/" "$work/upgrade/DEBIAN/control"
new_deb=$work/tgate_${new_version}_amd64.deb
dpkg-deb --root-owner-group -b "$work/upgrade" "$new_deb" >/dev/null
pass "$(basename "$new_deb")"

step "clean Debian 12 trees (mmdebstrap)"
tree=${TREE_TAR:-$work/tree.tar}
if [ ! -f "$tree" ]; then
  mmdebstrap --variant=minbase --include=systemd-sysv,dbus,curl bookworm "$tree" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" >"$work/mmdebstrap.log" 2>&1 \
    || { tail -20 "$work/mmdebstrap.log"; fail "mmdebstrap"; }
fi

# A clean tree in $1 with the packages in /root and what apt will install with them
# fetched already (the booted tree has no network), and the stand-in Telegram component
# with its worlds where the unit's ProtectSystem=strict still lets the service read them.
make_tree() {
  local root=$1
  mkdir -p "$root"
  tar -C "$root" --numeric-owner -xpf "$tree"
  cp "$deb" "$new_deb" "$root/root/"
  for fs in proc sys dev dev/pts; do mount --bind "/$fs" "$root/$fs"; mounted+=("$root/$fs"); done
  # mmdebstrap leaves no package lists behind.
  { chroot "$root" apt-get update -q \
      && chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --download-only \
           --no-install-recommends "/root/$(basename "$deb")"; } </dev/null >"$work/fetch.log" 2>&1 \
    || { tail -30 "$work/fetch.log"; fail "apt-get in $root"; }
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}"; done
  mounted=()
  mkdir -p "$root/usr/lib/tgate-test" "$root/usr/share/tgate-test"
  cp build/libtdjson_standin.so "$root/usr/lib/tgate-test/"
  python3 - "$repo/standin/worlds/demo.json" "$root/usr/share/tgate-test" <<'EOF'
import json, sys
# The demo world with a QR sign-in that is accepted after 3 s, and one that never is.
with open(sys.argv[1]) as f:
    world = json.load(f)
account = world["accounts"][0]["phone"]
for name, qr in (("qr-accepted.json", {"account": account, "accept_after_ms": 3000}),
                 ("qr-unscanned.json", {"account": account, "refresh_ms": 60000})):
    with open(sys.argv[2] + "/" + name, "w") as f:
        json.dump(dict(world, qr=qr), f, ensure_ascii=False)
EOF
}

old_root=$work/old
new_root=$work/new
make_tree "$old_root"
make_tree "$new_root"
# Every path of the clean tree, to compare with what the purge leaves.
(cd "$new_root" && find . -xdev | sort) >"$work/before"
pass "trees in $old_root and $new_root"

# Boots the tree $1 as machine $2 (no network but loopback) and sets `leader`, the
# container's init, to run commands in it with nsenter.
leader=""
nspawn=""
boot() {
  systemd-nspawn --boot --quiet --register=no --keep-unit --private-network -D "$1" --machine="$2" \
    >"$work/$2.log" 2>&1 </dev/null &
  nspawn=$!
  pids+=("$nspawn")
  leader=""
  # The container's init is the child of systemd-nspawn; it has booted when systemd says
  # the system is running (degraded: some unit of the minimal tree failed).
  booted() {
    leader=$(pgrep -P "$nspawn" | head -1)
    [ -n "$leader" ] || return 1
    case "$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null)" in
      running | degraded) return 0 ;;
      *) return 1 ;;
    esac
  }
  if ! wait_for 90 booted; then
    echo "skipped: the container did not boot here:"
    tail -15 "$work/$2.log"
    leader=""
    exit 0
  fi
}
poweroff() {
  nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
  wait "$nspawn" || true
  leader=""
}
c() { nsenter -t "$leader" -a "$@"; }
# A documented block, run in the container by root's shell from /root.
run_doc() { c sh -euc "cd /root && $1"; }
show() { c systemctl show -P "$2" "$1"; }
# The sign-in state of the instance on port $1, as /api/v1/status gives it.
api_state() { c curl -sf -H "Authorization: Bearer $token" "http://127.0.0.1:$1/api/v1/status"; }
signed_in() { api_state "$1" | grep -q '"state":"signed_in"'; }
# The walk restarts the units more often than an operator would: each step starts with
# the start limit's count at zero.
fresh_limits() { c systemctl reset-failed tgate.service tgate@b.service 2>/dev/null || true; }
# Whether a process of the tree runs tgate.
tgate_runs() { c sh -c 'for e in /proc/[0-9]*/exe; do readlink "$e"; done 2>/dev/null' | grep -q '/usr/bin/tgate'; }

step "boot the first tree; Installing"
boot "$old_root" tgate-walk-old
# The document's `apt install ./FILE`, answering yes and taking what make_tree fetched
# (nothing is downloaded: the booted tree has no network).
apt_install() { sed "s|^apt install \./|apt-get install -y -q --no-install-recommends /root/|"; }
install_cmd=$(doc_block Installing 2 | apt_install)
[ "$install_cmd" = "apt-get install -y -q --no-install-recommends /root/$(basename "$deb")" ] \
  || fail "operations.md installs $(doc_block Installing 2), not ./$(basename "$deb")"
run_doc "DEBIAN_FRONTEND=noninteractive $install_cmd" </dev/null >"$work/install.log" 2>&1 \
  || { tail -30 "$work/install.log"; fail "apt install"; }
[ "$(c systemctl is-enabled tgate.service || true)" = disabled ] || fail "the unit is $(c systemctl is-enabled tgate.service)"
[ "$(show tgate.service ActiveState)" = inactive ] || fail "tgate runs after the installation"
[ "$(c getent passwd tgate | cut -d: -f6,7)" = "/var/lib/tgate:/usr/sbin/nologin" ] || fail "user tgate"
[ "$(c stat -c '%U:%G %a' /etc/tgate/tgate.env)" = "root:tgate 640" ] || fail "tgate.env's mode"
[ "$(c tgate --version)" = "tgate $version" ] || fail "tgate --version: $(c tgate --version)"
pass "installed; the unit disabled and inactive; user tgate; /etc/tgate/tgate.env root:tgate 0640"

step "a start without settings stops at the start limit"
c systemctl start tgate.service 2>/dev/null && fail "tgate started without credentials"
limit_hit() {
  [ "$(show tgate.service ActiveState)" = failed ] \
    && c journalctl -u tgate.service -o cat --no-pager | grep -q 'Start request repeated too quickly'
}
wait_for 120 limit_hit || fail "no start limit: $(show tgate.service ActiveState), NRestarts=$(show tgate.service NRestarts)"
c journalctl -u tgate.service -o cat --no-pager >"$work/journal.txt"
grep -qF "tgate: error: TELEGRAM_API_ID is not set: give the Telegram application id (edit /etc/tgate/tgate.env)" \
  "$work/journal.txt" || { tail -5 "$work/journal.txt"; fail "no line naming the settings file"; }
[ "$(show tgate.service ActiveState)" = failed ] || fail "$(show tgate.service ActiveState)"
pass "stopped after $(grep -c 'TELEGRAM_API_ID is not set' "$work/journal.txt") starts (start request repeated too quickly); the journal names /etc/tgate/tgate.env"

# The settings of the document's Settings section, with the stand-in's lines in the
# file: KEY=value lines, comments on lines of their own.
settings() {  # settings FILE PORT WORLD
  local body
  body=$(doc_block Settings 1 | sed "s/^TELEGRAM_API_ID=.*/TELEGRAM_API_ID=12345/;
    s/^TELEGRAM_API_HASH=.*/TELEGRAM_API_HASH=0123456789abcdef0123456789abcdef/;
    s/^TGATE_ACCESS_TOKEN=.*/TGATE_ACCESS_TOKEN=$token/")
  printf '%s\nTGATE_PORT=%s\n' "$body" "$2" | c sh -c "cat >'$1'"
  if [ -n "$3" ]; then
    printf 'TDJSON_PATH=/usr/lib/tgate-test/libtdjson_standin.so\nTGATE_STANDIN_WORLD=/usr/share/tgate-test/%s\n' "$3" \
      | c sh -c "cat >>'$1'"
  fi
}

step "the pinned TDLib under the unit's sandbox, Telegram out of reach"
settings /etc/tgate/tgate.env 9999 ""
c systemctl reset-failed tgate.service
c systemctl start tgate.service
wait_for 30 sh -c "nsenter -t $leader -a systemctl show -P StatusText tgate.service | grep -q 'Telegram unreachable since'" \
  || fail "status line: $(show tgate.service StatusText)"
api_state 9999 | grep -q '"telegram_unreachable_since":"20' || fail "/api/v1/status: $(api_state 9999)"
main_pid=$(show tgate.service MainPID)
wait_for 60 sh -c "nsenter -t $leader -a journalctl _PID=$main_pid -o cat | grep -q 仍在连接" \
  || fail "TDLib under the unit did not say it is still connecting"
[ "$(show tgate.service MainPID) $(show tgate.service ActiveState)" = "$main_pid active" ] \
  || fail "TDLib under the sandbox: $(show tgate.service Result)"
pass "Status: $(show tgate.service StatusText); the same process after TDLib's first 15 s"
c systemctl stop tgate.service
[ "$(show tgate.service Result)" = success ] || fail "stop: $(show tgate.service Result)"
rm -rf "$old_root/var/lib/tgate/data" "$old_root"/var/lib/tgate/*_session_0.txt

step "Settings and The first sign-in (QR on the stand-in)"
settings /etc/tgate/tgate.env 9999 qr-accepted.json
fresh_limits
run_doc "$(doc_block 'The first sign-in' 1)"
[ "$(c systemctl is-enabled tgate.service)" = enabled ] || fail "not enabled"
c curl -sf "http://127.0.0.1:9999/login/qr?access_token=$token" | grep -q 'tgate' || fail "the QR page"
wait_for 60 signed_in 9999 || fail "no QR sign-in: $(api_state 9999)"
[ "$(show tgate.service StatusText)" = "Signed in as Demo" ] || fail "status line: $(show tgate.service StatusText)"
[ "$(c stat -c '%U %a' /var/lib/tgate/12345_session_0.txt)" = "tgate 600" ] || fail "session file"
[ "$(c stat -c '%U %a' /var/lib/tgate)" = "tgate 700" ] || fail "state directory"
c journalctl -u tgate.service -o cat --no-pager >"$work/journal.txt"
if grep -qF "$(cut -c8-40 "$old_root/var/lib/tgate/12345_session_0.txt")" "$work/journal.txt"; then
  fail "the session text is in the journal"
fi
pass "signed in by QR; Status: $(show tgate.service StatusText); session /var/lib/tgate/12345_session_0.txt (tgate, 0600)"

# The watchdog: a loop that stops turning (the process stopped) is ended and restarted.
c mkdir -p /run/systemd/system/tgate.service.d
printf '[Service]\nWatchdogSec=2s\nTimeoutAbortSec=2s\n' | c sh -c 'cat >/run/systemd/system/tgate.service.d/walk.conf'
c systemctl daemon-reload
fresh_limits
c systemctl restart tgate.service
wait_for 30 signed_in 9999 || fail "no sign-in from the session"
before=$(show tgate.service NRestarts)
c systemctl kill --signal=SIGSTOP tgate.service
wait_for 60 sh -c "[ \"\$(nsenter -t $leader -a systemctl show -P NRestarts tgate.service)\" -gt $before ]" \
  || fail "the watchdog did not restart a stopped tgate"
c journalctl -u tgate.service --no-pager | grep -q 'Watchdog timeout' || fail "no watchdog timeout in the journal"
c rm /run/systemd/system/tgate.service.d/walk.conf
c systemctl daemon-reload
wait_for 60 signed_in 9999 || fail "no sign-in after the watchdog's restart"
pass "the watchdog ended a tgate whose loop stopped and systemd started it again"

step "Several accounts: tgate@b"
run_doc "$(doc_block 'Several accounts' 1 | sed -n 1p)"
[ "$(c stat -c '%U:%G %a' /etc/tgate/b.env)" = "root:tgate 640" ] || fail "b.env's mode"
settings /etc/tgate/b.env 9002 qr-accepted.json
run_doc "$(doc_block 'Several accounts' 1 | sed -n 2p)"
wait_for 60 signed_in 9002 || fail "tgate@b: no QR sign-in: $(api_state 9002)"
[ -f "$old_root/var/lib/tgate/b/12345_session_0.txt" ] || fail "no session file of tgate@b"
pass "tgate@b signed in by QR on port 9002; session in /var/lib/tgate/b"

step "Upgrading with both running"
fresh_limits
pids_before="$(show tgate.service MainPID) $(show tgate@b.service MainPID)"
upgrade_cmd=$(doc_block Upgrading 1 | sed "s|tgate_NEW_amd64.deb|$(basename "$new_deb")|" | apt_install)
run_doc "DEBIAN_FRONTEND=noninteractive $upgrade_cmd" </dev/null >"$work/upgrade.log" 2>&1 \
  || { tail -30 "$work/upgrade.log"; fail "apt install (upgrade)"; }
[ "$(c dpkg-query -W -f='${Version}' tgate)" = "$new_version" ] || fail "not upgraded"
for unit in tgate.service tgate@b.service; do
  pid=$(show $unit MainPID)
  case " $pids_before " in *" $pid "*) fail "$unit was not restarted (MainPID $pid)" ;; esac
  [ "$(c readlink /proc/"$pid"/exe)" = /usr/bin/tgate ] || fail "$unit runs $(c readlink /proc/"$pid"/exe)"
done
wait_for 30 signed_in 9999 && wait_for 30 signed_in 9002 || fail "not signed in again after the upgrade"
[ "$(c systemctl is-enabled tgate.service) $(c systemctl is-enabled tgate@b.service)" = "enabled enabled" ] \
  || fail "enablement lost"
grep -q "^TGATE_ACCESS_TOKEN=$token" "$old_root/etc/tgate/tgate.env" || fail "tgate.env lost its settings"
pass "both restarted on the new /usr/bin/tgate (MainPIDs $pids_before -> $(show tgate.service MainPID) $(show tgate@b.service MainPID)), signed in from their sessions; settings and enablement kept"

step "Backups"
run_doc "$(doc_block Backups 1)"
cmp "$old_root/var/lib/tgate/12345_session_0.txt" "$old_root/root/backup/12345_session_0.txt" || fail "backup of tgate"
cmp "$old_root/var/lib/tgate/b/12345_session_0.txt" "$old_root/root/backup/b-12345_session_0.txt" || fail "backup of tgate@b"
[ "$(c stat -c '%a' /root/backup) $(c stat -c '%a' /root/backup/b-12345_session_0.txt)" = "700 600" ] || fail "backup modes"
pass "/root/backup/12345_session_0.txt and /root/backup/b-12345_session_0.txt"
# Restore into services that could only sign in afresh by a QR code nobody scans: a
# sign-in proves the restored session.
sed -i 's/qr-accepted.json/qr-unscanned.json/' "$old_root/etc/tgate/tgate.env" "$old_root/etc/tgate/b.env"
c systemctl stop tgate.service tgate@b.service
fresh_limits
rm "$old_root/var/lib/tgate/12345_session_0.txt" "$old_root/var/lib/tgate/b/12345_session_0.txt"
run_doc "$(doc_block Backups 2)"
run_doc "$(doc_block Backups 3)"
wait_for 30 signed_in 9999 && wait_for 30 signed_in 9002 || fail "no sign-in from the restored sessions"
pass "restored both sessions with the documented commands; both signed in from them"

step "Moving to a new server"
c systemctl stop tgate.service tgate@b.service
mkdir -p "$new_root/root/move"
cp "$old_root/etc/tgate/tgate.env" "$old_root/root/backup/12345_session_0.txt" "$new_root/root/move/"
mkdir -p "$new_root/root/move/b"
cp "$old_root/etc/tgate/b.env" "$new_root/root/move/b/tgate.env"
cp "$old_root/root/backup/b-12345_session_0.txt" "$new_root/root/move/b/12345_session_0.txt"
poweroff
boot "$new_root" tgate-walk-new
run_doc "DEBIAN_FRONTEND=noninteractive $install_cmd" </dev/null >"$work/install2.log" 2>&1 \
  || { tail -30 "$work/install2.log"; fail "apt install on the new tree"; }
[ ! -e "$new_root/var/lib/tgate" ] || fail "/var/lib/tgate exists before the first start"
c sh -euc "cd /root/move && $(doc_block 'Moving to a new server' 1)"
# tgate@b the same way, as the section says.
c sh -euc "cd /root/move/b && $(doc_block 'Moving to a new server' 1 \
  | sed 's|/var/lib/tgate$|/var/lib/tgate/b|; s|/etc/tgate/tgate.env|/etc/tgate/b.env|;
         s|/var/lib/tgate/$|/var/lib/tgate/b/|; s|enable --now tgate$|enable --now tgate@b|')"
wait_for 30 signed_in 9999 && wait_for 30 signed_in 9002 || fail "no sign-in from the moved sessions"
pass "the new tree signed both accounts in from the moved sessions, no code, no scan"

step "apt remove stops both; apt purge leaves nothing but the user"
c env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q tgate </dev/null >"$work/remove.log" 2>&1 \
  || { cat "$work/remove.log"; fail "apt remove"; }
for unit in tgate.service tgate@b.service; do
  [ "$(show $unit ActiveState)" != active ] || fail "$unit runs after apt remove"
done
tgate_runs && fail "a tgate process is left"
[ -f "$new_root/var/lib/tgate/12345_session_0.txt" ] && [ -f "$new_root/etc/tgate/tgate.env" ] \
  || fail "apt remove lost settings or state"
pass "apt remove stopped tgate and tgate@b, kept settings and state"
c env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tgate </dev/null >"$work/purge.log" 2>&1 \
  || { cat "$work/purge.log"; fail "apt purge"; }
c id tgate >/dev/null || fail "the user tgate went"
poweroff
left=$(find "$new_root/etc/systemd" "$new_root/etc/tgate" "$new_root/var/lib/tgate" "$new_root/usr/bin/tgate" \
  "$new_root/usr/lib/tgate" "$new_root/usr/share/doc/tgate" -name '*tgate*' 2>/dev/null || true)
[ -z "$left" ] || fail "left after purge: $left"
rm -rf "$new_root/usr/lib/tgate-test" "$new_root/usr/share/tgate-test" "$new_root/root/move" "$new_root"/root/tgate_*
(cd "$new_root" && find . -xdev | sort) >"$work/after"
# Everything else new since the clean tree is apt's, dpkg's and the libraries' (tgate's
# dependencies stay, as apt leaves them), the boot's logs and machine state, and the
# user tgate's entries.
extra=$(comm -13 "$work/before" "$work/after" \
  | grep -Ev '^\./(var/(lib|cache|log)/(apt|dpkg|systemd|private)|var/log|var/cache/(debconf|ldconfig)|var/lib/dbus|etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|etc/machine-id|etc/ld\.so\.cache|tmp/|run/|var/tmp/)' \
  | grep -E 'tgate' || true)
[ -z "$extra" ] || fail "left after purge: $extra"
pass "apt purge left no file of the package, no unit link, no /etc/tgate or /var/lib/tgate; the user tgate stays"

printf '\nall passed: the walk of docs/operations.md on booted trees\n'
