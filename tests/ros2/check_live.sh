#!/bin/bash
# velkasim serve as the scanner, rangix-ros2 --scanner publishing it (and recording its raw stream), the
# Fast DDS subscriber taking the first frames: they must equal, byte for byte, the frames cloudconv decodes
# from the recording of the same stream.
#   check_live.sh VELKASIM PUBLISHER SUBSCRIBER CLOUDCONV CYCLONE_CONFIG WORK_DIR
set -euo pipefail
velkasim=$1 publisher=$2 subscriber=$3 cloudconv=$4 cyclone_config=$5 work=$6
frames=5
rm -rf "$work" && mkdir -p "$work/received" && cd "$work"
export ROS_DOMAIN_ID=$((100 + RANDOM % 100)) CYCLONEDDS_URI="file://$cyclone_config"
"$velkasim" config --out config
"$velkasim" serve --bind 127.0.0.1:2400 2>serve.log &
server=$!
publisher_pid=
cleanup() {
    [ -n "$publisher_pid" ] && kill "$publisher_pid" 2>/dev/null
    kill "$server" 2>/dev/null
    wait 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 300); do
    grep -q 'serving on' serve.log && break
    kill -0 "$server" 2>/dev/null || { cat serve.log; exit 1; }
    sleep 0.1
done
"$subscriber" /velka/points $frames received 120 &
subscriber_pid=$!
# The scanner starts once the subscriber was found, so that it sees the first frame.
"$publisher" --scanner 127.0.0.1:2400 --reliable --wait-subscribers 1 --record rec >publisher.log 2>&1 &
publisher_pid=$!
wait "$subscriber_pid" || { cat publisher.log; echo "the subscriber did not get $frames frames"; exit 1; }
kill -INT "$publisher_pid"
wait "$publisher_pid" || { cat publisher.log; exit 1; }
publisher_pid=
cat publisher.log
"$cloudconv" -s rec/scanner0/Source000000.vk -f bin -o out >/dev/null
for i in $(seq 0 $((frames - 1))); do
    name=$(printf '%04d.bin' "$i")
    cmp "out/Source000000/$name" "received/$name" || { echo "frame $i differs from the recording's"; exit 1; }
done
grep -q '^velka [0-9]* [0-9]* [1-9]' received/messages.txt || { echo "no stamped frames"; exit 1; }
echo "$frames live frames received over Fast DDS, equal to the recording's"
