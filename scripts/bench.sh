#!/usr/bin/env bash
# Builds the benchmarks optimised (build-release/) and runs each of them.
# Extra arguments go to every benchmark, e.g. `scripts/bench.sh --benchmark_filter=Gunzip`.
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
