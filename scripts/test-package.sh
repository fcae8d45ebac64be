#!/usr/bin/env bash
# Builds the Debian package, installs it with apt in a fresh minimal Debian 12 tree, starts the
# service's command there as its unit would (as the user "vorn", with the unit's ExecStart; no
# systemd runs in a chroot) and has sipp register a phone against it from outside the tree, on
# loopback. Then purges the package. Slow (a debootstrap and an apt install): not part of CTest.
# Runs as root. Environment: BUILD_DIR (default: build), MIRROR (default: Debian's).
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

if [ "$(id -u)" -ne 0 ]; then
    echo "run this as root: it makes a Debian tree and enters it with chroot" >&2
    exit 1
fi
scripts/setup.sh --package
build_dir=$(realpath "${BUILD_DIR:-build}")
mirror=${MIRROR:-http://deb.debian.org/debian}

work=$(mktemp -d /var/tmp/vorn-package.XXXXXX)
root=$work/root
host_pid=
mounted=()

# The tree is removed only once nothing is mounted in it any more: /dev is the machine's own.
cleanup() {
    if [ -n "$host_pid" ] && kill -0 "$host_pid" 2> /dev/null; then
        kill "$host_pid" 2> /dev/null || true
        wait "$host_pid" 2> /dev/null || true
    fi
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        umount "${mounted[$i]}" 2> /dev/null || umount -l "${mounted[$i]}" || true
    done
    for point in "${mounted[@]}"; do
        if mountpoint -q "$point"; then
            echo "still mounted, $work is left in place: $point" >&2
            return
        fi
    done
    rm -rf "$work"
}
trap cleanup EXIT

step() {
    echo "== $* ($SECONDS s)" >&2
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

step "building the package"
mkdir -p "$work/deb"
cpack -G DEB -B "$work/deb" --config "$build_dir/CPackConfig.cmake" > "$work/cpack.log" ||
    { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(find "$work/deb" -maxdepth 1 -name 'vorn-sip_*.deb' | head -n 1)
[ -n "$deb" ] || fail "no package was made"

step "making a minimal Debian 12 tree"
debootstrap --variant=minbase bookworm "$root" "$mirror" > "$work/debootstrap.log" 2>&1 ||
    { tail -n 20 "$work/debootstrap.log" >&2; fail "debootstrap"; }
for point in proc dev; do
    if [ "$point" = proc ]; then
        mount -t proc proc "$root/proc"
    else
        mount --bind /dev "$root/dev"
    fi
    mounted+=("$root/$point")
done
cp /etc/resolv.conf "$root/etc/resolv.conf"

step "installing $(basename "$deb") with apt"
cp "$deb" "$root/tmp/"
chroot "$root" env DEBIAN_FRONTEND=noninteractive sh -c \
    "apt-get update -qq && apt-get install -y -qq /tmp/$(basename "$deb")" \
    > "$work/apt.log" 2>&1 || { tail -n 30 "$work/apt.log" >&2; fail "apt-get install"; }

step "checking what the installation left"
config=$root/etc/vorn/sip.xml
chroot "$root" getent passwd vorn > /dev/null || fail "no user vorn"
# Names as the tree knows them.
mode_of() {
    chroot "$root" stat -c '%a %U:%G' "$1"
}
[ "$(mode_of /etc/vorn/sip.xml)" = "640 root:vorn" ] ||
    fail "/etc/vorn/sip.xml is $(mode_of /etc/vorn/sip.xml), not 640 root:vorn"
[ "$(mode_of /var/lib/vorn)" = "750 vorn:vorn" ] ||
    fail "/var/lib/vorn is $(mode_of /var/lib/vorn), not 750 vorn:vorn"
mapfile -t passwords < <(sed -n 's|.*<password>\(.*\)</password>.*|\1|p' "$config")
[ "${#passwords[@]}" -eq 2 ] || fail "expected two passwords in $config"
[ "${#passwords[0]}" -ge 20 ] && [ "${#passwords[1]}" -ge 20 ] || fail "a password is short"
[ "${passwords[0]}" != "${passwords[1]}" ] || fail "the two agents got the same password"

# The site settings a test needs: loopback only, a free port, the realm the scenario expects.
port=
for candidate in $(shuf -i 20000-29999 -n 20); do
    if [ -z "$(ss -Hlun "sport = :$candidate")" ]; then
        port=$candidate
        break
    fi
done
[ -n "$port" ] || fail "no free UDP port"
sed -i -e "0,/<ip><\/ip>/s//<ip>127.0.0.1<\/ip>/" \
    -e "0,/<port>5060<\/port>/s//<port>$port<\/port>/" \
    -e "s|<realm>example.org</realm>|<realm>vorn</realm>|" "$config"

step "starting the unit's command as its user"
exec_start=$(sed -n 's/^ExecStart=//p' "$root/lib/systemd/system/vorn-host.service")
[ -n "$exec_start" ] || fail "the unit has no ExecStart"
chroot --userspec=vorn:vorn "$root" sh -c "cd /var/lib/vorn && exec $exec_start" \
    < /dev/null > "$work/host.out" 2> "$work/host.err" &
host_pid=$!
started=false
for _ in $(seq 100); do
    if grep -q "info: SIP server started on port '$port'" "$work/host.err"; then
        started=true
        break
    fi
    kill -0 "$host_pid" 2> /dev/null || break
    sleep 0.1
done
$started || { cat "$work/host.err" >&2; fail "vorn-host did not start"; }
[ "$(stat -c %u "/proc/$host_pid")" = "$(chroot "$root" id -u vorn)" ] ||
    fail "vorn-host does not run as vorn"

step "registering a phone with sipp"
sipp -sf "$source_dir/tests/integration/registrar/register_digest_uac.xml" -i 127.0.0.2 \
    -s 1001 -au 1001 -ap "${passwords[0]}" -set expires 60 -m 1 -nostdin \
    -timeout 30s -timeout_error -recv_timeout 10000 "127.0.0.1:$port" \
    > "$work/sipp.log" 2>&1 || { cat "$work/sipp.log" "$work/host.err" >&2; fail "sipp"; }
grep -q "Registered binding '1001' in aor '1001'" "$work/host.err" ||
    { cat "$work/host.err" >&2; fail "no binding logged"; }

step "stopping it as systemd would (SIGTERM)"
kill -TERM "$host_pid"
wait "$host_pid" || fail "vorn-host exited with $?"
host_pid=
grep -q "<username>1001</username>" "$root/var/lib/vorn/registry.xml" ||
    fail "the registry dump in /var/lib/vorn holds no binding"

step "purging the package"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq vorn-sip \
    > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "apt-get purge"; }
for left in /etc/vorn /var/lib/vorn /usr/lib/vorn; do
    [ ! -e "$root$left" ] || fail "$left is still there after the purge"
done

step "the package installs, runs and registers a phone"
echo "1 passed, 0 failed"
