#!/usr/bin/env bash
# Installs what is missing, builds everything in build/, starts the local
# peers (tests/harness/services.sh), runs every test with ctest, and stops the
# peers it started, also when something fails. Exit status: ctest's.
#
# Settings (environment): KR_BUILD_TYPE (default Debug), KR_TEST_JOBS (ctest
# parallelism, default twice the cores: most tests wait on sockets and child
# processes), KR_SERVICES_DIR (see services.sh). Extra arguments go to ctest,
# e.g. `scripts/test.sh -R Syslog`.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"
services=$repo_root/tests/harness/services.sh
cores=$(nproc)

bash scripts/install-deps.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE="${KR_BUILD_TYPE:-Debug}"
cmake --build build -j"$cores"

# Peers that were already up (a developer's own session) are used and left
# running; the ones started here are stopped on every way out.
if bash "$services" status >/dev/null; then
  echo "test: using the services that already run"
else
  trap 'bash "$services" stop' EXIT
  bash "$services" start
fi
eval "$(bash "$services" env)"

status=0
ctest --test-dir build --output-on-failure -j"${KR_TEST_JOBS:-$((cores * 2))}" "$@" || status=$?
if ((status != 0)); then
  services_dir=${KR_SERVICES_DIR:-/tmp/kestrel-services}
  echo "test: ctest failed (status $status); service logs are in $services_dir"
fi
exit "$status"
