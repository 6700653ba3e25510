#!/bin/sh
# Baseline for BM_BulkKind8Throughput: openssl s_server sends BYTES bytes to
# openssl s_client over loopback with the local channel's TLS settings (TLS 1.2,
# PSK-AES128-GCM-SHA256, the same identity), and the client's throughput is
# printed in MiB/s. Run on an otherwise idle machine, next to the benchmark.
#
#   bench/transport_openssl_baseline.sh [BYTES]     (default 256 MiB)
set -eu
BYTES=${1:-268435456}
PORT=${PORT:-55443}
PSK=$(printf 'Pallimo-v1' | openssl dgst -sha256 -mac HMAC -macopt key:BENCH234 | awk '{print $NF}')
CIPHER=PSK-AES128-GCM-SHA256

# An endless source: the server never sees the end of its input, so the
# measurement stops when the client has read BYTES bytes.
openssl s_server -accept "$PORT" -nocert -tls1_2 -cipher "$CIPHER" -psk "$PSK" \
  -psk_identity Pallimo-v1 -naccept 1 </dev/zero >/dev/null 2>&1 &
SERVER=$!
for _ in $(seq 50); do
  if ss -ltn "sport = :$PORT" 2>/dev/null | grep -q LISTEN; then break; fi
  sleep 0.1
done

# s_server now and then stalls right after the first record; such a run ends
# after TIMEOUT seconds and is reported as stalled rather than measured.
START=$(date +%s.%N)
RECEIVED=$(timeout "${TIMEOUT:-60}" openssl s_client -connect "127.0.0.1:$PORT" -tls1_2 -cipher "$CIPHER" \
  -psk "$PSK" -psk_identity Pallimo-v1 -quiet </dev/null 2>/dev/null | head -c "$BYTES" | wc -c)
END=$(date +%s.%N)
kill "$SERVER" 2>/dev/null || true
wait "$SERVER" 2>/dev/null || true

if [ "$RECEIVED" -lt "$BYTES" ]; then
  echo "openssl s_server -> s_client: stalled after $RECEIVED bytes; run again"
  exit 1
fi

echo "$BYTES $START $END" | awk '{ printf "openssl s_server -> s_client: %d bytes in %.3f s = %.1f MiB/s\n", $1, $3 - $2, $1 / ($3 - $2) / 1048576 }'
