#!/usr/bin/env bash
# Builds the Debian package from a build folder, then installs and removes it
# with dpkg in a private mount namespace where copies of the folders dpkg
# writes to (its database, /usr/sbin, the unit folder) and a tmpfs over /opt
# stand in for the real ones: the host's /usr, /var/lib/dpkg and
# /opt/quillmarten are never touched. Also checks `cmake --install` into a
# DESTDIR. Exit status 77 (skipped) without root or unshare.
#
#   bash tests/package_test.sh BUILD_DIR
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# ---------------------------------------------------------------------------
# Inside the namespace: $2 the package, $3 the work folder, $4 the example
# configuration it must install.
if [[ ${1:-} == --inside ]]; then
  deb=$2 work=$3 example=$4
  unit=/usr/lib/systemd/system/kestrel-relay.service
  config=/opt/quillmarten/config/config.yaml

  for dir in /var/lib/dpkg /usr/sbin /usr/lib/systemd/system; do
    mkdir -p "$work/copy$dir"
    cp -a "$dir/." "$work/copy$dir/"
    mount --bind "$work/copy$dir" "$dir"
  done
  mount -t tmpfs kestrel-opt /opt
  # Maintainer scripts talk to systemd only when it runs; here it must look
  # as if it did not, so the host's manager is never asked to reload.
  if [[ -d /run/systemd ]]; then mount -t tmpfs kestrel-run-systemd /run/systemd; fi

  dpkg_() { dpkg --log="$work/dpkg.log" "$@" </dev/null; }
  mode() { stat -c %a "$1"; }

  # A fresh install: the binary, the unit, the folders and the example.
  dpkg_ -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
  [[ -x /usr/sbin/kestrel-relay ]] || fail "no /usr/sbin/kestrel-relay"
  [[ $(mode /usr/sbin/kestrel-relay) == 755 ]] || fail "binary mode $(mode /usr/sbin/kestrel-relay)"
  [[ -f $unit ]] || fail "no $unit"
  grep -qx 'ExecStart=/usr/sbin/kestrel-relay' "$unit" || fail "unit does not start /usr/sbin"
  grep -qx 'Restart=on-failure' "$unit" || fail "unit does not restart on failure"
  [[ -d /opt/quillmarten/logs ]] || fail "no logs folder"
  [[ $(mode /opt/quillmarten/config) == 700 ]] || fail "config folder mode"
  [[ $(mode $config) == 600 ]] || fail "config mode $(mode $config)"
  cmp -s "$example" $config || fail "installed configuration is not the example"
  systemd-analyze verify "$unit" || fail "systemd-analyze verify"
  # The hardening must not slip: exposure 1.9 ("OK") is what the daemon allows.
  systemd-analyze security --offline=true --threshold=19 "$unit" >"$work/security.log" 2>&1 ||
    { cat "$work/security.log"; fail "systemd-analyze security rates the unit above 1.9"; }

  # Removal takes the program and leaves the configuration.
  echo "selected_cloud: aws # edited" >$config
  dpkg_ -r kestrel-relay >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
  [[ ! -e /usr/sbin/kestrel-relay ]] || fail "binary left after dpkg -r"
  [[ ! -e $unit ]] || fail "unit left after dpkg -r"
  [[ $(cat $config) == "selected_cloud: aws # edited" ]] || fail "dpkg -r changed the configuration"
  [[ $(mode $config) == 600 ]] || fail "config mode after dpkg -r"
  [[ $(dpkg-query -W -f='${db:Status-Status}' kestrel-relay) == config-files ]] ||
    fail "package not in config-files state after dpkg -r"

  # Installing again keeps the edited configuration.
  dpkg_ -i "$deb" >"$work/reinstall.log" 2>&1 || { cat "$work/reinstall.log"; fail "reinstall"; }
  [[ $(cat $config) == "selected_cloud: aws # edited" ]] || fail "reinstall replaced the configuration"
  [[ -x /usr/sbin/kestrel-relay ]] || fail "no binary after reinstall"

  # A purge removes the configuration too, and the package is gone.
  dpkg_ --purge kestrel-relay >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "purge"; }
  [[ ! -e $config ]] || fail "configuration left after purge"
  ! dpkg-query -W kestrel-relay >/dev/null 2>&1 || fail "package still known after purge"

  # A configuration written before the package ever came is never replaced
  # (dpkg's default answer, taken without asking with --force-confdef).
  mkdir -p /opt/quillmarten/config
  echo "selected_cloud: azure # by hand" >$config
  chmod 600 $config
  dpkg_ --force-confdef --force-confold -i "$deb" >"$work/existing.log" 2>&1 ||
    { cat "$work/existing.log"; fail "dpkg -i over an existing configuration"; }
  [[ $(cat $config) == "selected_cloud: azure # by hand" ]] ||
    fail "dpkg -i replaced an existing configuration"
  dpkg_ -r kestrel-relay >/dev/null 2>&1 || fail "second dpkg -r"
  [[ -f $config ]] || fail "dpkg -r removed the hand-written configuration"
  echo "inside: all checks passed"
  exit 0
fi

# ---------------------------------------------------------------------------
build=${1:?usage: package_test.sh BUILD_DIR}
build=$(cd "$build" && pwd)
source_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
example=$source_dir/packaging/config.yaml

if [[ $(id -u) -ne 0 ]] || ! command -v unshare >/dev/null 2>&1; then
  echo "SKIP: needs root and unshare"
  exit 77
fi
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps systemd-analyze; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

# cmake --install: the example goes in once, mode 0600, and stays edited.
DESTDIR=$work/destdir cmake --install "$build" --prefix /usr >/dev/null
staged=$work/destdir/opt/quillmarten/config/config.yaml
[[ -x $work/destdir/usr/sbin/kestrel-relay ]] || fail "cmake --install: no usr/sbin/kestrel-relay"
[[ -f $work/destdir/usr/lib/systemd/system/kestrel-relay.service ]] || fail "cmake --install: no unit"
[[ -d $work/destdir/opt/quillmarten/logs ]] || fail "cmake --install: no logs folder"
[[ $(stat -c %a "$staged") == 600 ]] || fail "cmake --install: config mode $(stat -c %a "$staged")"
echo "edited" >"$staged"
DESTDIR=$work/destdir cmake --install "$build" --prefix /usr >/dev/null
[[ $(cat "$staged") == edited ]] || fail "cmake --install replaced an existing configuration"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
deb=$(echo "$work"/out/kestrel-relay_*.deb)
[[ -f $deb ]] || fail "cpack made no kestrel-relay package"
[[ $(dpkg-deb -f "$deb" Package) == kestrel-relay ]] || fail "package name"
# Whole outputs first: grep -q leaving a pipe early would fail it under pipefail.
depends=$(dpkg-deb -f "$deb" Depends)
contents=$(dpkg-deb -c "$deb")
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)
grep -q libcurl <<<"$depends" || fail "dependencies do not name libcurl"
grep -q '^-rw------- .* ./opt/quillmarten/config/config.yaml$' <<<"$contents" ||
  fail "configuration in the package is not mode 0600"
grep -qx /opt/quillmarten/config/config.yaml <<<"$conffiles" ||
  fail "configuration is not a conffile"

unshare -m --propagation private bash "${BASH_SOURCE[0]}" --inside "$deb" "$work" "$example"
echo "package installs and removes cleanly"
