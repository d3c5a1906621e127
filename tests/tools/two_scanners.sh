#!/bin/bash
# `velkasim serve --count 2` as two scanners and examples/04_two_scanners capturing from both in one
# process: each scanner delivers its frames on a data port of its own.
#   two_scanners.sh VELKASIM EXAMPLE WORK_DIR
set -euo pipefail
velkasim=$1 example=$2 work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work"
"$velkasim" config --out config
"$velkasim" serve --count 2 --bind 127.0.0.1:2400 2>serve.log &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
# Both scanners listen before the host talks to them.
for _ in $(seq 300); do
    [ "$(grep -c 'serving on' serve.log)" = 2 ] && break
    kill -0 "$server" 2>/dev/null || { cat serve.log; exit 1; }
    sleep 0.1
done
timeout 120 "$example" --scanners 2 --port 2400 --local-port 2368 --frames 3 --record rec >out.txt
cat out.txt
for i in 0 1; do
    grep -q "^scanner $i frame    2:" out.txt || { echo "scanner $i delivered no third frame"; exit 1; }
    test -s "rec/scanner$i/Source000000.vk" || { echo "scanner $i recorded nothing"; exit 1; }
done
