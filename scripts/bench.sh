#!/usr/bin/env bash
# Builds the benchmarks optimised (build-release/) and runs each of them: the
# Google Benchmark programs bench/*_bench.cc, then the end-to-end scripts
# bench/*_bench.sh against the local peers (started here when not running).
# Extra arguments go to every Google Benchmark program, e.g.
# `scripts/bench.sh --benchmark_filter=Gunzip`.
set -euo pipefail

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$repo_root"

bash scripts/install-deps.sh
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_TESTS=OFF
cmake --build build-release -j"$(nproc)"

shopt -s nullglob
benches=(bench/*_bench.cc)
if ((${#benches[@]} == 0)); then
  echo "bench: no benchmarks in bench/"
  exit 0
fi
for source in "${benches[@]}"; do
  name=$(basename "$source" .cc)
  echo "=== $name ==="
  "build-release/$name" "$@"
done

scripts=(bench/*_bench.sh)
((${#scripts[@]} == 0)) && exit 0
services=tests/harness/services.sh
started_services=0
if ! bash "$services" status >/dev/null 2>&1; then
  bash "$services" start
  started_services=1
fi
trap '((started_services)) && bash "$services" stop' EXIT
eval "$(bash "$services" env)"
export KR_S3_ENDPOINT KR_AZURITE_BLOB
for script in "${scripts[@]}"; do
  echo "=== $(basename "$script" .sh) ==="
  case $script in
    *aws_bench.sh) bash "$script" build-release ;;
    *) BUILD=build-release bash "$script" ;;
  esac
done
