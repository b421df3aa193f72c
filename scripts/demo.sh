#!/usr/bin/env bash
# Starts tgate on the bundled demo world of the stand-in Telegram component: no Telegram
# account needed. The service signs in at once from a demo session and serves on PORT
# (default 9999) until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh

port="${PORT:-9999}"
workdir="build/demo"
mkdir -p "$workdir"

# Stand-in credentials only: the stand-in checks their form, Telegram never sees them.
export TELEGRAM_API_ID=12345
export TELEGRAM_API_HASH=0123456789abcdef0123456789abcdef
export TDJSON_PATH="$PWD/build/libtdjson_standin.so"
export TGATE_STANDIN_WORLD="$PWD/standin/worlds/demo.json"

# A session of the demo account, in the stand-in's td.binlog form.
binlog=$'tgate-standin-binlog 1\naccount=+15550000001\nkey=demo\n'
printf 'tgate1:%s' "$(printf '%s' "$binlog" | base64 -w0)" > "$workdir/${TELEGRAM_API_ID}_session_0.txt"
chmod 600 "$workdir/${TELEGRAM_API_ID}_session_0.txt"

base="http://127.0.0.1:$port"
cat <<EOT
tgate demo on $base (stand-in Telegram, demo world standin/worlds/demo.json)
Try, in another terminal:
  curl '$base/login'
  curl '$base/?keyword=%E5%90%8D%E7%A7%B0&channelUsername=demo_movies,demo_series&pic=true'
  curl -r 0-99 -o /dev/null -D - '$base/video?id=401&channelUsername=demo_media'
  curl -o picture.jpg '$base/down?id=402&channelUsername=demo_media'
Stop with Ctrl-C.
EOT
cd "$workdir"
exec ../tgate --port "$port"
