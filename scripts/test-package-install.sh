#!/usr/bin/env bash
# Installs build/tgate_*_amd64.deb into a clean Debian 12 tree made by mmdebstrap from
# Debian's archive, as an operator would, and checks it there:
#   1. apt-get installs it with its dependencies; the user tgate and the settings file's
#      group and mode are as documented;
#   2. the packaged binary, started in the tree (chroot) on the stand-in Telegram
#      component (copied in for the test), signs in and answers on loopback; without
#      TDJSON_PATH it loads the packaged TDLib;
#   3. the tree booted with systemd-nspawn --boot: the unit restarts after unscanned QR
#      codes end tgate with status 0, signs in by QR on the stand-in and keeps the session
#      in /var/lib/tgate, stops cleanly; tgate-signin signs in on the console; the pinned
#      TDLib runs under the unit's sandbox (skipped, with the reason, where the machine
#      cannot boot a container);
#   4. dpkg --purge leaves no file of the package behind.
# Needs root and Debian's archive, so it is not part of scripts/test.sh. Run
# `bash scripts/package.sh` first. The tree is made under /var/tmp and removed at the end
# (KEEP=1 keeps it; TREE_TAR, below, keeps the clean tree for the next run).
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

debs=(build/tgate_*_amd64.deb)
[ -f "${debs[0]}" ] || { echo "no build/tgate_*_amd64.deb: run bash scripts/package.sh first" >&2; exit 1; }
deb=${debs[-1]}
[ "$(id -u)" = 0 ] || { echo "run as root" >&2; exit 1; }
for tool in mmdebstrap curl; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: bash scripts/setup.sh installs it" >&2; exit 1; }
done

work=$(mktemp -d /var/tmp/tgate-install.XXXXXX)
root=$work/root
pids=()
mounted=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" 2>/dev/null || true; done
  if [ -z "${KEEP:-}" ]; then rm -rf "$work"; else echo "kept $work"; fi
}
trap cleanup EXIT

step() { printf '\n== %s\n' "$*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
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

mount_api() {
  for fs in proc sys dev dev/pts; do
    mount --bind "/$fs" "$root/$fs"
    mounted+=("$root/$fs")
  done
}
umount_api() {
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}"; done
  mounted=()
}
in_root() { chroot "$root" "$@"; }

step "a clean Debian 12 tree (mmdebstrap)"
# TREE_TAR=path keeps mmdebstrap's tree as a tarball there and takes it from there the
# next time (the archive's newest packages then come through apt-get only).
tree=${TREE_TAR:-$work/tree.tar}
if [ ! -f "$tree" ]; then
  mmdebstrap --variant=minbase --include=systemd-sysv,dbus bookworm "$tree" \
    "deb http://deb.debian.org/debian bookworm main" \
    "deb http://deb.debian.org/debian bookworm-updates main" \
    "deb http://deb.debian.org/debian-security bookworm-security main" >"$work/mmdebstrap.log" 2>&1 \
    || { tail -20 "$work/mmdebstrap.log"; fail "mmdebstrap"; }
fi
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$tree"
# Every path of the clean tree, to compare with what the purge leaves.
(cd "$root" && find . -xdev | sort) >"$work/before"
pass "tree in $root"

step "install the package with apt-get"
cp "$deb" "$root/tmp/"
mount_api
# mmdebstrap leaves no package lists behind.
in_root apt-get update -q >"$work/install.log" 2>&1 || { tail -30 "$work/install.log"; fail "apt-get update"; }
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "/tmp/$(basename "$deb")" </dev/null >>"$work/install.log" 2>&1 || { tail -30 "$work/install.log"; fail "apt-get install"; }
rm "$root/tmp/$(basename "$deb")"
in_root id tgate >/dev/null || fail "no user tgate"
[ "$(in_root getent passwd tgate | cut -d: -f6,7)" = "/var/lib/tgate:/usr/sbin/nologin" ] \
  || fail "user tgate: $(in_root getent passwd tgate)"
[ "$(in_root stat -c '%U:%G %a' "/etc/tgate/tgate.env")" = "root:tgate 640" ] \
  || fail "tgate.env is $(in_root stat -c '%U:%G %a' "/etc/tgate/tgate.env")"
pass "installed; user tgate; /etc/tgate/tgate.env root:tgate 0640"

# The stand-in Telegram component and the demo world, for the tests only, where the
# unit's ProtectSystem=strict still lets the service read them.
mkdir -p "$root/usr/lib/tgate-test" "$root/usr/share/tgate-test"
cp build/libtdjson_standin.so "$root/usr/lib/tgate-test/"
cp -r standin/worlds/. "$root/usr/share/tgate-test/"
python3 - "$root/usr/share/tgate-test" <<'EOF'
import json, sys
# The demo world with a QR sign-in that is accepted after 3 s, and one that never is.
directory = sys.argv[1]
with open(directory + "/demo.json") as f:
    world = json.load(f)
account = world["accounts"][0]["phone"]
for name, qr in (("qr-accepted.json", {"account": account, "accept_after_ms": 3000}),
                 ("qr-unscanned.json", {"account": account, "refresh_ms": 60000})):
    with open(directory + "/" + name, "w") as f:
        json.dump(dict(world, qr=qr), f, ensure_ascii=False)
EOF

port=$((20000 + RANDOM % 20000))
base=http://127.0.0.1:$port
standin_env=(TELEGRAM_API_ID=12345 TELEGRAM_API_HASH=0123456789abcdef0123456789abcdef
             TDJSON_PATH=/usr/lib/tgate-test/libtdjson_standin.so
             TGATE_STANDIN_WORLD=/usr/share/tgate-test/demo.json)

step "the packaged binary in the tree, on the stand-in"
run_dir=$root/tmp/tgate-run
user=$(in_root id -u tgate):$(in_root id -g tgate)
install -d -o "${user%:*}" -m 0700 "$run_dir"
binlog=$'tgate-standin-binlog 1\naccount=+15550000001\nkey=demo\n'
printf 'tgate1:%s' "$(printf '%s' "$binlog" | base64 -w0)" >"$run_dir/12345_session_0.txt"
chown "$user" "$run_dir/12345_session_0.txt"
chmod 600 "$run_dir/12345_session_0.txt"
chroot --userspec="$user" "$root" env -i PATH=/usr/bin:/bin TMPDIR=/tmp/tgate-run "${standin_env[@]}" \
  sh -c 'cd /tmp/tgate-run && exec /usr/bin/tgate --port '"$port" </dev/null >"$work/chroot.out" 2>"$work/chroot.err" &
pids+=($!)
wait_for 30 sh -c "curl -sf $base/login | grep -q 已登录" || { cat "$work/chroot.err"; fail "no sign-in in the tree"; }
curl -sf "$base/?keyword=%E5%90%8D%E7%A7%B0&channelUsername=demo_movies" | grep -q '"results"' || fail "search"
curl -sf -r 0-99 -o /dev/null "$base/video?id=401&channelUsername=demo_media" || fail "video"
kill "${pids[-1]}"; wait "${pids[-1]}" || true
pass "signed in from the session and answered /login, a search and a ranged /video on $base"

# Without TDJSON_PATH the binary loads /usr/lib/tgate/libtdjson.so: the real TDLib, which
# asks for the phone number (it cannot reach Telegram from here, and need not).
chroot --userspec="$user" "$root" env -i PATH=/usr/bin:/bin TMPDIR=/tmp/tgate-run \
  TELEGRAM_API_ID=12345 TELEGRAM_API_HASH=0123456789abcdef0123456789abcdef \
  sh -c 'cd /tmp/tgate-run && rm -f 12345_session_0.txt && exec /usr/bin/tgate --port '"$port" \
  </dev/null >"$work/real.out" 2>"$work/real.err" &
pids+=($!)
wait_for 30 grep -q 重新授权 "$work/real.out" || { cat "$work/real.err"; fail "the packaged TDLib did not start"; }
kill "${pids[-1]}"; wait "${pids[-1]}" || true
pass "without TDJSON_PATH it runs on the packaged TDLib (asks for the phone number)"
rm -rf "$run_dir"
umount_api

step "boot the tree (systemd-nspawn --boot) and run the unit"
nspawn_result="skipped"
cat >"$root/etc/tgate/tgate.env" <<EOF
TELEGRAM_API_ID=12345
TELEGRAM_API_HASH=0123456789abcdef0123456789abcdef
TGATE_LISTEN=127.0.0.1
TGATE_PORT=$port
TDJSON_PATH=/usr/lib/tgate-test/libtdjson_standin.so
TGATE_STANDIN_WORLD=/usr/share/tgate-test/qr-unscanned.json
TGATE_QR_TIMEOUT=2
EOF
in_root systemctl enable tgate.service >/dev/null 2>&1
if ! command -v systemd-nspawn >/dev/null; then
  echo "skipped: systemd-nspawn is not installed (package systemd-container)"
else
  systemd-nspawn --boot --quiet --register=no --keep-unit -D "$root" --machine=tgate-test \
    >"$work/nspawn.log" 2>&1 </dev/null &
  nspawn=$!
  pids+=($nspawn)
  leader=""
  # The container's init is the child of systemd-nspawn; it has booted when systemd says
  # the system is running (degraded: some unit of the minimal tree failed).
  find_leader() {
    leader=$(pgrep -P "$nspawn" | head -1)
    [ -n "$leader" ] || return 1
    case "$(nsenter -t "$leader" -a systemctl is-system-running 2>/dev/null)" in
      running | degraded) return 0 ;;
      *) return 1 ;;
    esac
  }
  if ! wait_for 90 find_leader; then
    echo "skipped: the container did not boot here:"; tail -15 "$work/nspawn.log"
  else
    ctl() { nsenter -t "$leader" -a systemctl "$@"; }
    show() { ctl show -P "$1" tgate.service; }
    # Unscanned QR codes end tgate with status 0; the unit starts it again.
    wait_for 90 sh -c "[ \"\$(nsenter -t $leader -a systemctl show -P NRestarts tgate.service)\" -ge 1 ]" \
      || { ctl status tgate.service --no-pager || true; fail "no restart after the QR attempts ran out"; }
    pass "enabled unit started at boot; restarted after the unscanned QR codes (NRestarts=$(show NRestarts))"
    sed -i 's/qr-unscanned.json/qr-accepted.json/' "$root/etc/tgate/tgate.env"
    ctl restart tgate.service
    wait_for 60 sh -c "curl -sf $base/login | grep -q 已登录" \
      || { nsenter -t "$leader" -a journalctl -u tgate --no-pager | tail -20; fail "no QR sign-in under the unit"; }
    [ "$(in_root stat -c '%U %a' "/var/lib/tgate/12345_session_0.txt")" = "tgate 600" ] || fail "session file"
    [ "$(in_root stat -c '%U %a' "/var/lib/tgate")" = "tgate 700" ] || fail "state directory"
    [ -f "$root/var/lib/tgate/data/session.sha256" ] || fail "TGATE_DATA_DIR is not under the state directory"
    [ "$(show LimitNOFILE)" = 65536 ] || fail "LimitNOFILE=$(show LimitNOFILE)"
    pass "signed in by QR under the unit; session in /var/lib/tgate (tgate, 0600), data in /var/lib/tgate/data"
    ctl stop tgate.service
    [ "$(show ActiveState) $(show Result)" = "inactive success" ] || fail "stop: $(show ActiveState) $(show Result)"
    # Stopped by the operator: not started again.
    sleep 12
    [ "$(show ActiveState)" = inactive ] || fail "the unit came back after a stop"
    ctl start tgate.service
    wait_for 30 sh -c "curl -sf $base/login | grep -q 已登录" || fail "no sign-in from the saved session"
    pass "stopped cleanly (Result=success), stayed stopped, signed in from the saved session at the next start"
    # The console sign-in: tgate-signin stops the service, signs in afresh with the
    # answers typed on its console, and starts the service again once tgate is stopped.
    rm "$root/var/lib/tgate/12345_session_0.txt"
    printf '+15550000001\n12345\n' | nsenter -t "$leader" -a tgate-signin >"$work/signin.log" 2>&1 &
    signin=$!
    pids+=($signin)
    wait_for 60 test -s "$root/var/lib/tgate/12345_session_0.txt" \
      || { cat "$work/signin.log"; fail "tgate-signin wrote no session"; }
    [ "$(show ActiveState)" = inactive ] || fail "the service ran during tgate-signin"
    ctl kill --signal=INT tgate-signin.service
    wait "$signin" || true
    [ "$(show ActiveState)" = active ] || { cat "$work/signin.log"; fail "tgate-signin did not start the service"; }
    wait_for 30 sh -c "curl -sf $base/login | grep -q 已登录" || fail "no sign-in after tgate-signin"
    pass "tgate-signin: stopped the service, signed in on the console, started the service again"
    nsenter -t "$leader" -a journalctl -u tgate --no-pager -o cat >"$work/journal.txt" 2>/dev/null || true
    if grep -q "$(cut -c8-40 "$root/var/lib/tgate/12345_session_0.txt")" "$work/journal.txt"; then
      fail "the session text is in the journal"
    fi
    # The pinned TDLib under the unit's sandbox (system call filter, address families,
    # namespaces): without the stand-in it starts, cannot reach Telegram from here, and
    # says so after 15 s, without crashing or being restarted.
    sed -i '/^TDJSON_PATH=/d; /^TGATE_STANDIN_WORLD=/d' "$root/etc/tgate/tgate.env"
    rm "$root/var/lib/tgate/12345_session_0.txt"
    ctl restart tgate.service
    main_pid=$(show MainPID)
    wait_for 60 sh -c "nsenter -t $leader -a journalctl _PID=$main_pid -o cat | grep -q 仍在连接" \
      || { nsenter -t "$leader" -a journalctl -u tgate --no-pager | tail -20; fail "TDLib under the unit"; }
    [ "$(show MainPID) $(show ActiveState)" = "$main_pid active" ] || fail "TDLib under the unit: $(show Result)"
    pass "the packaged TDLib runs under the unit's sandbox (waits for Telegram, which is out of reach here)"
    ctl stop tgate.service
    nsenter -t "$leader" -a systemctl poweroff >/dev/null 2>&1 || true
    wait "$nspawn" || true
    nspawn_result="passed"
  fi
  kill "$nspawn" 2>/dev/null || true
fi

step "purge"
mount_api
in_root dpkg --purge tgate >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
rm -rf "$root/usr/lib/tgate-test" "$root/usr/share/tgate-test"
left=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^/$' | while read -r path; do
  [ -e "$root$path" ] && [ ! -d "$root$path" ] && echo "$path"
done; for path in /etc/tgate /var/lib/tgate /usr/lib/tgate /usr/share/doc/tgate; do
  [ -e "$root$path" ] && echo "$path"
done; true)
[ -z "$left" ] || fail "left after purge: $left"
# Everything else new since the clean tree is apt's, dpkg's and the libraries' (removed
# here too), the boot's logs and machine state, and the user tgate's entries.
in_root env DEBIAN_FRONTEND=noninteractive apt-get autoremove --purge -y -q </dev/null >>"$work/purge.log" 2>&1
umount_api
(cd "$root" && find . -xdev | sort) >"$work/after"
extra=$(comm -13 "$work/before" "$work/after" \
  | grep -Ev '^\./(var/(lib|cache|log)/(apt|dpkg|systemd|private)|var/log|var/cache/(debconf|ldconfig)|var/lib/dbus|etc/(passwd|group|shadow|gshadow|subuid|subgid)-?$|etc/machine-id|etc/ld\.so\.cache|tmp/|run/|var/tmp/)' \
  | grep -E 'tgate' || true)
[ -z "$extra" ] || fail "left after purge and autoremove: $extra"
pass "dpkg --purge left no file of the package (nor /etc/tgate, /var/lib/tgate)"

printf '\nall passed (nspawn: %s)\n' "$nspawn_result"
