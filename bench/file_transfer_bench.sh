#!/bin/sh
# File transfer throughput against the TLS baseline, on loopback.
#
# 1. file_transfer_bench: a 1 GiB file downloaded and uploaded through the
#    helper's file service and channels, paced by the reference phone client
#    (MiB/s and the rise of resident memory during the transfer).
# 2. openssl s_server/s_client moving the same number of bytes of a file,
#    both directions, with the local channel's TLS settings (TLS 1.2,
#    PSK-AES128-GCM-SHA256).
#
#   bench/file_transfer_bench.sh [BENCH_BINARY] [BYTES]
#
# BENCH_BINARY defaults to build/bench/bench/file_transfer_bench (configure
# with -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON). Run on an idle machine.
set -eu
BIN=${1:-build/bench/bench/file_transfer_bench}
BYTES=${2:-1073741824}
PORT=${PORT:-55444}
DIR=$(mktemp -d "${TMPDIR:-/tmp}/corvane-files-baseline-XXXXXX")
trap 'rm -rf "$DIR"' EXIT
PSK=$(printf 'Pallimo-v1' | openssl dgst -sha256 -mac HMAC -macopt key:BENCH234 | awk '{print $NF}')
CIPHER=PSK-AES128-GCM-SHA256
TLS="-tls1_2 -cipher $CIPHER -psk $PSK -psk_identity Pallimo-v1"

echo "== helper (FileTransferService over the local channel), $BYTES bytes"
[ -n "${SKIP_HELPER:-}" ] || CORVANE_BENCH_BYTES=$BYTES "$BIN" --benchmark_counters_tabular=true

mkdir "$DIR/www"
head -c "$BYTES" /dev/urandom >"$DIR/www/file"

wait_listen() {
  for _ in $(seq 50); do
    if ss -ltn "sport = :$PORT" 2>/dev/null | grep -q LISTEN; then return 0; fi
    sleep 0.1
  done
}

rate() { echo "$1 $2 $3 $4" | awk '{ printf "openssl %s: %d bytes in %.3f s = %.1f MiB/s\n", $1, $2, $4 - $3, $2 / ($4 - $3) / 1048576 }'; }

# s_server and s_client read commands from their standard input ("Q" quits)
# and end at its end of file, so each gets a FIFO fed by a writer that stays
# open (and silent) until it is killed.
mkfifo "$DIR/server-in" "$DIR/client-in"

# Download direction: s_server -WWW sends the file as the body of an
# HTTP/1.0 reply and closes; the client counts what arrives.
(cd "$DIR/www" && exec sleep 600) >"$DIR/server-in" &
SERVER_FEED=$!
# shellcheck disable=SC2086
(cd "$DIR/www" && exec openssl s_server -accept "$PORT" -nocert $TLS -naccept 1 -quiet -WWW <"$DIR/server-in" >/dev/null 2>&1) &
SERVER=$!
wait_listen
(printf 'GET /file HTTP/1.0\r\n\r\n'; exec sleep 600) >"$DIR/client-in" &
CLIENT_FEED=$!
START=$(date +%s.%N)
# shellcheck disable=SC2086
RECEIVED=$(timeout "${TIMEOUT:-120}" openssl s_client -connect "127.0.0.1:$PORT" $TLS -quiet <"$DIR/client-in" 2>/dev/null | wc -c)
END=$(date +%s.%N)
kill "$SERVER" "$SERVER_FEED" "$CLIENT_FEED" 2>/dev/null || true
wait 2>/dev/null || true
if [ "$RECEIVED" -lt "$BYTES" ]; then echo "openssl download: stalled after $RECEIVED bytes"; else rate "server->client" "$BYTES" "$START" "$END"; fi

# Upload direction: the client sends the file, the server counts it.
(exec sleep 600) >"$DIR/server-in" &
SERVER_FEED=$!
# shellcheck disable=SC2086
# The last reader notes the time: s_server itself only ends later, once the
# client is gone.
(openssl s_server -accept "$PORT" -nocert $TLS -naccept 1 -quiet <"$DIR/server-in" 2>/dev/null | head -c "$BYTES" |
  { wc -c >"$DIR/count"; date +%s.%N >"$DIR/end"; }) &
SERVER=$!
wait_listen
(cat "$DIR/www/file"; exec sleep 600) >"$DIR/client-in" &
CLIENT_FEED=$!
START=$(date +%s.%N)
# shellcheck disable=SC2086
timeout "${TIMEOUT:-120}" openssl s_client -connect "127.0.0.1:$PORT" $TLS -quiet -nocommands <"$DIR/client-in" >/dev/null 2>&1 &
CLIENT=$!
while [ ! -s "$DIR/end" ] && kill -0 "$CLIENT" 2>/dev/null; do sleep 0.05; done
sleep 0.1
END=$(cat "$DIR/end" 2>/dev/null || date +%s.%N)
kill "$CLIENT" "$SERVER_FEED" "$CLIENT_FEED" 2>/dev/null || true
wait 2>/dev/null || true
RECEIVED=$(cat "$DIR/count")
if [ "$RECEIVED" -lt "$BYTES" ]; then echo "openssl upload: stalled after $RECEIVED bytes"; else rate "client->server" "$BYTES" "$START" "$END"; fi
