#!/usr/bin/env bash
# Builds the Debian package from a build folder, then installs and removes it
# with dpkg in a private mount namespace where copies of the folders dpkg
# writes to (its database, /usr/sbin, the unit folder, the manual's section
# 8) and tmpfs over /opt and /usr/share/doc stand in for the real ones: the
# host's /usr, /var/lib/dpkg and /opt/quillmarten are never touched. Also checks `cmake --install` into a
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

  for dir in /var/lib/dpkg /usr/sbin /usr/lib/systemd/system /usr/share/man/man8; do
    mkdir -p "$work/copy$dir"
    cp -a "$dir/." "$work/copy$dir/"
    mount --bind "$work/copy$dir" "$dir"
  done
  mount -t tmpfs kestrel-opt /opt
  # Too large to copy; nothing here reads the other packages' documents.
  mount -t tmpfs kestrel-doc /usr/share/doc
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
  # A configuration that can never work ends the daemon with 78, which the
  # unit does not restart; SIGHUP reads the configuration again.
  grep -qx 'RestartPreventExitStatus=78' "$unit" || fail "unit restarts a bad configuration"
  grep -qx 'ExecReload=/bin/kill -HUP $MAINPID' "$unit" || fail "unit has no reload"
  [[ -d /opt/quillmarten/logs ]] || fail "no logs folder"
  [[ $(mode /opt/quillmarten/config) == 700 ]] || fail "config folder mode"
  [[ $(mode $config) == 600 ]] || fail "config mode $(mode $config)"
  cmp -s "$example" $config || fail "installed configuration is not the example"
  systemd-analyze verify "$unit" || fail "systemd-analyze verify"

  # The manual page and the documents, and the page renders without a
  # warning (an unknown macro, a line too long to break) in groff and man.
  man8=/usr/share/man/man8/kestrel-relay.8.gz
  doc=/usr/share/doc/kestrel-relay
  for file in $man8 $doc/README.md $doc/docs/reference.md $doc/copyright $doc/changelog.gz; do
    [[ -f $file ]] || fail "no $file"
    [[ $(mode "$file") == 644 ]] || fail "$file mode $(mode "$file")"
  done
  zcat $man8 | groff -man -ww -z 2>"$work/groff.err" || fail "groff cannot render $man8"
  [[ ! -s $work/groff.err ]] || { cat "$work/groff.err"; fail "groff warns about $man8"; }
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l $man8 >"$work/man.txt" 2>"$work/man.err" || fail "man -l $man8"
  [[ ! -s $work/man.err ]] || { cat "$work/man.err"; fail "man warns about $man8"; }
  for section in NAME SYNOPSIS DESCRIPTION FILES SIGNALS ENVIRONMENT 'EXIT STATUS' 'SEE ALSO'; do
    grep -qx "$section" "$work/man.txt" || fail "the manual page has no section $section"
  done
  grep -q "kestrel-relay $(dpkg-deb -f "$deb" Version)" "$work/man.txt" ||
    fail "the manual page does not name the package's version"
  head -n1 $doc/copyright | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$doc/copyright is not in the Debian copyright format"
  zcat $doc/changelog.gz | head -n1 | grep -q "^kestrel-relay ($(dpkg-deb -f "$deb" Version)) " ||
    fail "the changelog's latest entry is not the package's version"
  # The hardening must not slip: exposure 1.9 ("OK") is what the daemon allows.
  systemd-analyze security --offline=true --threshold=19 "$unit" >"$work/security.log" 2>&1 ||
    { cat "$work/security.log"; fail "systemd-analyze security rates the unit above 1.9"; }

  # Removal takes the program and leaves the configuration.
  echo "selected_cloud: aws # edited" >$config
  dpkg_ -r kestrel-relay >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
  [[ ! -e /usr/sbin/kestrel-relay ]] || fail "binary left after dpkg -r"
  [[ ! -e $unit ]] || fail "unit left after dpkg -r"
  [[ ! -e $man8 && ! -e $doc ]] || fail "manual page or documents left after dpkg -r"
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

  # The installed binary knows the package's version, and a configuration
  # that can never work ends it with the status the unit does not restart.
  dpkg_ -i "$deb" >/dev/null 2>&1 || fail "install before the exit status check"
  version=$(dpkg-deb -f "$deb" Version)
  [[ $(/usr/sbin/kestrel-relay --version) == "kestrel-relay $version" ]] ||
    fail "--version does not print the package version $version"
  echo "selected_cloud: none" >$config
  status=0
  /usr/sbin/kestrel-relay 2>"$work/refused.err" || status=$?
  [[ $status == 78 ]] || fail "a bad configuration exits $status, not 78"
  grep -q "invalid cloud selected: none" "$work/refused.err" ||
    fail "the refusal is not on standard error"

  # An upgrade restarts a running service on the new binary and says so.
  # No service manager runs here, so a stand-in systemctl plays its part:
  # it starts, stops and restarts the binary and notes what it was asked.
  mkdir -p /run/systemd/system
  cat >"$work/systemctl" <<'STANDIN'
#!/bin/sh
work=${KESTREL_PACKAGE_WORK:?}
echo "$*" >>"$work/systemctl.calls"
pid=$(cat "$work/service.pid" 2>/dev/null || true)
# A daemon that ended but is not reaped yet counts as stopped.
running() {
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$pid/status"
}
start() {
  setsid /usr/sbin/kestrel-relay >/dev/null 2>>"$work/service.err" </dev/null &
  echo $! >"$work/service.pid"
}
stop() {
  running || return 0
  kill -TERM "$pid"
  for _ in $(seq 100); do running || return 0; sleep 0.1; done
  kill -KILL "$pid"
}
case "$1" in
  start) running || start ;;
  stop) stop ;;
  try-restart) if running; then stop; start; fi ;;
  is-active) [ "$2" = --quiet ] && shift; running ;;
  *) ;;
esac
STANDIN
  chmod 755 "$work/systemctl"
  mount --bind "$work/systemctl" /usr/bin/systemctl
  export KESTREL_PACKAGE_WORK=$work
  # Start-up proves the S3 settings with one listing: a stand-in on loopback
  # answers every request with an empty bucket, so the daemon keeps running.
  python3 - "$work/s3.port" <<'PY' &
import http.server
import os
import sys


class EmptyBucket(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), EmptyBucket)
with open(sys.argv[1] + ".new", "w") as port_file:
    port_file.write(str(server.server_address[1]))
os.rename(sys.argv[1] + ".new", sys.argv[1])
server.serve_forever()
PY
  s3_pid=$!
  # Whatever fails below, no daemon or stand-in outlives the test.
  trap 'systemctl stop kestrel-relay.service; kill $s3_pid' EXIT
  for _ in $(seq 100); do [[ -f $work/s3.port ]] && break; sleep 0.1; done
  [[ -f $work/s3.port ]] || fail "the S3 stand-in did not start"
  export AWS_ENDPOINT_URL_S3=http://127.0.0.1:$(cat "$work/s3.port")
  export KESTREL_TEST_ONLY_RETRY_DELAY_SCALE=0.001
  cat >$config <<'CONFIG'
selected_cloud: aws
aws: {bucket_name: b, region: us-east-1, access_key_id: AKIDEXAMPLE, secret_access_key: s}
syslog: {ip: 127.0.0.1, port: 9, protocol: tcp}
checkpoint_file: checkpoint.yaml
interval_minutes: "60"
CONFIG
  systemctl start kestrel-relay.service
  old_pid=$(cat "$work/service.pid")
  log=/opt/quillmarten/logs/kestrel-relay.log
  for _ in $(seq 100); do
    grep -q "Configuration validated successfully" $log 2>/dev/null && break
    sleep 0.1
  done
  grep -q "Configuration validated successfully" $log || { cat "$work/service.err"; fail "no service running"; }

  upgrade=$work/upgrade
  dpkg-deb -R "$deb" "$upgrade"
  sed -i "s/^Version: .*/Version: $version+upgrade/" "$upgrade/DEBIAN/control"
  dpkg-deb -b "$upgrade" "$work/upgrade.deb" >/dev/null
  dpkg_ -i "$work/upgrade.deb" >"$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; fail "upgrade"; }
  grep -q "restarting the running kestrel-relay.service on the new version" "$work/upgrade.log" ||
    { cat "$work/upgrade.log"; fail "the upgrade does not say it restarts the service"; }
  grep -qx "try-restart kestrel-relay.service" "$work/systemctl.calls" ||
    fail "the upgrade did not ask for try-restart"
  new_pid=$(cat "$work/service.pid")
  [[ $new_pid != "$old_pid" ]] || fail "the service was not restarted"
  if kill -0 "$old_pid" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$old_pid/status"; then
    fail "the old daemon still runs"
  fi
  [[ $(readlink /proc/"$new_pid"/exe) == /usr/sbin/kestrel-relay ]] ||
    fail "the restarted daemon runs $(readlink /proc/"$new_pid"/exe)"
  systemctl stop kestrel-relay.service

  # An upgrade of a stopped service leaves it stopped.
  dpkg_ -i "$deb" >"$work/downgrade.log" 2>&1 || { cat "$work/downgrade.log"; fail "reinstall"; }
  ! grep -q "restarting" "$work/downgrade.log" || fail "a stopped service was restarted"
  [[ $(cat "$work/service.pid") == "$new_pid" ]] || fail "a stopped service was started"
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
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps systemd-analyze groff man readelf; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrel-package-XXXXXX")
trap 'rm -rf "$work"' EXIT

# cmake --install: the example goes in once, mode 0600, and stays edited.
DESTDIR=$work/destdir cmake --install "$build" --prefix /usr >/dev/null
staged=$work/destdir/opt/quillmarten/config/config.yaml
[[ -x $work/destdir/usr/sbin/kestrel-relay ]] || fail "cmake --install: no usr/sbin/kestrel-relay"
[[ -f $work/destdir/usr/lib/systemd/system/kestrel-relay.service ]] || fail "cmake --install: no unit"
[[ -f $work/destdir/usr/share/man/man8/kestrel-relay.8.gz ]] || fail "cmake --install: no manual page"
[[ -f $work/destdir/usr/share/doc/kestrel-relay/README.md ]] || fail "cmake --install: no README"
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
# Depends names the package of every library the binary links, as found on
# this machine, and ca-certificates for the trust store it verifies against.
dependency_names=" $(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/ //g' | tr '\n' ' ') "
[[ $dependency_names == *" ca-certificates "* ]] || fail "dependencies do not name ca-certificates"
needed=$(readelf -d "$build/kestrel-relay" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[[ -n $needed ]] || fail "readelf finds no library that the binary needs"
libraries=$(ldd "$build/kestrel-relay")
for soname in $needed; do
  path=$(awk -v so="$soname" '$1 == so && $2 == "=>" { print $3 }' <<<"$libraries")
  [[ -n $path ]] || fail "ldd does not find $soname"
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "${path#/usr}" 2>/dev/null ||
    dpkg -S "/usr$path" 2>/dev/null) || fail "no package holds $path"
  owner=${owner%%:*}
  [[ $dependency_names == *" $owner "* ]] || fail "dependencies do not name $owner, which holds $soname"
done
grep -q '^-rw------- .* ./opt/quillmarten/config/config.yaml$' <<<"$contents" ||
  fail "configuration in the package is not mode 0600"
grep -qx /opt/quillmarten/config/config.yaml <<<"$conffiles" ||
  fail "configuration is not a conffile"

unshare -m --propagation private bash "${BASH_SOURCE[0]}" --inside "$deb" "$work" "$example"
echo "package installs and removes cleanly"
