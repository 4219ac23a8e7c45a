#!/usr/bin/env bash
# Tests per second that one qxtest-server sustains against 8 concurrent
# clients (bench_server_load: qxtest-cli's test in 8 threads of one
# process), compared with a minimal OpenSSL server in C doing the same
# exchange (bench/minimal_server.c, thread per connection, same kind of
# certificate). Runs alternate between the two servers; prints the median
# rate of each, their ratio (target >= 0.9) and the load average.
#   bench/server_vs_c.sh [build dir] [rounds]     (default: build/release 7)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
rounds="${2:-7}"

if [ ! -x "$build/bench/bench_server_load" ] || [ ! -x "$build/tools/qxtest-server" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target bench_server_load qxtest-server >/dev/null
  build=build/release
fi

run_dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$run_dir"
}
trap cleanup EXIT

cc -O2 -o "$run_dir/minimal_server" bench/minimal_server.c -lssl -lcrypto -lpthread
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 \
  -subj "/O=QxTest demo/CN=localhost" -keyout "$run_dir/key.pem" -out "$run_dir/cert.pem" 2>/dev/null

reply="Server reply for the benchmark"
start() {  # start NAME PROGRAM ARGS...: sets port (not in a subshell, so that pids keeps it)
  local name=$1
  shift
  "$@" >"$run_dir/$name.out" 2>"$run_dir/$name.err" </dev/null &
  pids+=($!)
  port=
  for _ in $(seq 200); do
    port=$(sed -n 's/^listening on 127.0.0.1://p' "$run_dir/$name.out")
    [ -n "$port" ] && return
    sleep 0.05
  done
  echo "$name did not start" >&2
  exit 1
}
start ours "$build/tools/qxtest-server" --port 0 --plain "$reply"
ours=$port
start theirs "$run_dir/minimal_server" "$run_dir/cert.pem" "$run_dir/key.pem" "$reply"
theirs=$port

rate() {  # rate PORT: tests per second of one benchmark run
  QX_BENCH_TARGET="127.0.0.1:$1" "$build/bench/bench_server_load" --benchmark_format=json \
    2>/dev/null | python3 -c 'import json,sys; b=json.load(sys.stdin)["benchmarks"][0]; print(b["items_per_second"])'
}
rate "$ours" >/dev/null  # warm up both
rate "$theirs" >/dev/null
: >"$run_dir/rates"
for i in $(seq "$rounds"); do
  # Alternate which goes first so that neither always follows the other.
  if [ $((i % 2)) -eq 0 ]; then
    echo "ours $(rate "$ours")" >>"$run_dir/rates"
    echo "theirs $(rate "$theirs")" >>"$run_dir/rates"
  else
    echo "theirs $(rate "$theirs")" >>"$run_dir/rates"
    echo "ours $(rate "$ours")" >>"$run_dir/rates"
  fi
done
python3 - "$run_dir/rates" "$rounds" <<'PY'
import os, statistics, sys
rates = {"ours": [], "theirs": []}
for line in open(sys.argv[1]):
    name, value = line.split()
    rates[name].append(float(value))
o, t = statistics.median(rates["ours"]), statistics.median(rates["theirs"])
print(f"rounds: {sys.argv[2]} (8 client threads, 2 s each)")
print("qxtest-server    median %8.1f tests/s  (runs: %s)" % (o, " ".join("%.0f" % r for r in rates["ours"])))
print("minimal C server median %8.1f tests/s  (runs: %s)" % (t, " ".join("%.0f" % r for r in rates["theirs"])))
print(f"ratio qxtest-server / C server: {o / t:.3f}  (target >= 0.9)")
# Each round's two runs are next to each other in time, so their ratio is
# the least disturbed by other work on the machine.
paired = statistics.median(a / b for a, b in zip(rates["ours"], rates["theirs"]))
print(f"median of the rounds' ratios:    {paired:.3f}")
print("load average: %.2f %.2f %.2f" % os.getloadavg())
PY
