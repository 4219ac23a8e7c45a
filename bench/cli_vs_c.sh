#!/usr/bin/env bash
# One qxtest-cli test as a whole process against the demo server on
# loopback, paired run by run with a minimal C client doing the same
# exchange (bench/minimal_client.c, OpenSSL linked); openssl s_client for
# reference. Prints median wall time and median peak memory of each and the
# ratios (targets: time <= 1.1, aim 1.0; memory <= 1.2).
#   bench/cli_vs_c.sh [build dir] [pairs]     (default: build/release 200)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
pairs="${2:-200}"

if [ ! -x "$build/app/qxtest-cli" ] || [ ! -x "$build/tools/qxtest-server" ]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target qxtest-cli qxtest-server >/dev/null
  build=build/release
fi

run_dir=$(mktemp -d)
cc -O2 -o "$run_dir/minimal_client" bench/minimal_client.c -lssl -lcrypto
# A small launcher measures each run: the peak memory the kernel reports
# for a child counts the pages it had before exec, so the child must be
# forked from something small, not from the Python interpreter.
cat >"$run_dir/measure.c" <<'C'
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
int main(int argc, char** argv) {
  /* measure STDIN_FILE PROGRAM ARGS...: prints "milliseconds peak_KiB status" */
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(argv[1], O_RDONLY), out = open("/dev/null", O_WRONLY);
    dup2(in, 0); dup2(out, 1); dup2(out, 2);
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int status; struct rusage usage;
  wait4(pid, &status, 0, &usage);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  printf("%.3f %ld %d\n", (t1.tv_sec - t0.tv_sec) * 1e3 + (t1.tv_nsec - t0.tv_nsec) / 1e6, usage.ru_maxrss, status);
  return 0;
}
C
cc -O2 -o "$run_dir/measure" "$run_dir/measure.c"

# A plain reply, so that neither client decrypts.
"$build/tools/qxtest-server" --port 0 --plain "Server reply for the benchmark" \
  >"$run_dir/server.out" 2>/dev/null </dev/null &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$run_dir"' EXIT
port=
for _ in $(seq 200); do
  port=$(sed -n 's/^listening on 127.0.0.1://p' "$run_dir/server.out")
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "demo server did not start" >&2; exit 1; }

printf '\006' >"$run_dir/greeting"
python3 - "$pairs" "$(realpath "$build/app/qxtest-cli")" "$run_dir/minimal_client" "$port" "$run_dir/greeting" \
  "$run_dir/measure" <<'PY'
import statistics, subprocess, sys

pairs, cli, minimal, port, greeting, measure = sys.argv[1:7]
pairs = int(pairs)

def run(argv, stdin="/dev/null"):
    """Wall time (ms) and peak resident memory (KiB) of one process."""
    out = subprocess.run([measure, stdin] + argv, capture_output=True, text=True, check=True).stdout.split()
    if out[2] != "0":
        sys.exit(f"{argv[0]} failed with status {out[2]}")
    return float(out[0]), int(out[1])

target = f"127.0.0.1:{port}"
ours, theirs = [], []
for i in range(5):  # warm the page cache and the server
    run([cli, target]); run([minimal, "127.0.0.1", port])
for i in range(pairs):
    # Alternate which goes first so that neither always follows the other.
    if i % 2:
        ours.append(run([cli, target])); theirs.append(run([minimal, "127.0.0.1", port]))
    else:
        theirs.append(run([minimal, "127.0.0.1", port])); ours.append(run([cli, target]))
s_client = [run(["/usr/bin/openssl", "s_client", "-connect", target, "-tls1_2", "-quiet", "-no_ign_eof"],
                stdin=greeting) for _ in range(max(10, pairs // 10))]

def medians(samples):
    return statistics.median(t for t, _ in samples), statistics.median(m for _, m in samples)

(ot, om), (tt, tm), (st, sm) = medians(ours), medians(theirs), medians(s_client)
print(f"pairs: {pairs}")
print(f"qxtest-cli       median {ot:7.2f} ms   peak memory {om:7.0f} KiB")
print(f"minimal C client median {tt:7.2f} ms   peak memory {tm:7.0f} KiB")
print(f"openssl s_client median {st:7.2f} ms   peak memory {sm:7.0f} KiB  ({len(s_client)} runs, reference)")
print(f"time ratio qxtest-cli / C client:    {ot / tt:.3f}  (target <= 1.1, aim 1.0)")
print(f"memory ratio qxtest-cli / C client:  {om / tm:.3f}  (target <= 1.2)")
print(f"s_client / qxtest-cli time:          {st / ot:.1f}x")
PY
