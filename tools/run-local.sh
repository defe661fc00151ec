#!/usr/bin/env bash
# Sets up and runs Vetrik locally: packages, a release build, a private MariaDB
# server with the schema, the platform core / Halvic stand-in, an S3-compatible
# store and an SMTP sink, then the server in the foreground with run/dev.json.
# Everything lives under run/; stop with Ctrl-C (the helpers stop with it).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
if [[ ${VETRIK_SKIP_INSTALL:-0} != 1 ]]; then
  "${sudo[@]}" apt-get update
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends \
    cmake ninja-build g++ pkg-config ca-certificates openssl curl \
    libboost1.81-dev libboost-json1.81-dev libmariadb-dev libcurl4-openssl-dev libssl-dev libre2-dev zlib1g-dev \
    libgtest-dev libgmock-dev mariadb-server mariadb-client python3 python3-aiosmtpd
  command -v npm >/dev/null 2>&1 || DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y nodejs npm
fi
[[ -d node_modules/s3rver ]] || npm ci --no-audit --no-fund

cmake -S . -B build-local -G Ninja -DCMAKE_BUILD_TYPE=Release -DVETRIK_TESTS=OFF
cmake --build build-local

mkdir -p run/keys run/logs run/s3 run/mail
# Keys of the local world: the HMAC key of user tokens, the plugin's log-in key
# and the key that decrypts rsa@ settings.
[[ -s run/keys/jwt.key ]] || openssl rand -base64 32 | tr -d '=\n' > run/keys/jwt.key
[[ -s run/keys/subsystem.pem ]] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out run/keys/subsystem.pem 2>/dev/null
[[ -s run/keys/settings.pem ]] || openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out run/keys/settings.pem 2>/dev/null
subkey=$(openssl pkcs8 -topk8 -nocrypt -in run/keys/subsystem.pem -outform DER | base64 -w0)

bash tests/support/testdb.sh start run/db
dbport=$(cat run/db/port)
mariadb --no-defaults --socket=run/db/mysql.sock -uroot -e "CREATE DATABASE IF NOT EXISTS vetrik CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
mariadb --no-defaults --socket=run/db/mysql.sock -uroot vetrik < sql/schema.sql

sed -e "s|__DB_PORT__|$dbport|" -e "s|__JWT_KEY__|$(cat run/keys/jwt.key)|" -e "s|__SUB_SYSTEM_KEY__|$subkey|" \
  conf/dev.json > run/dev.json

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  bash tests/support/testdb.sh stop run/db >/dev/null 2>&1 || true
}
trap cleanup EXIT INT TERM

./build-local/vetrik-standin --config run/dev.json > run/logs/standin.log 2>&1 &
pids+=($!)
node tests/support/s3rver.js run/s3 19000 > run/logs/s3rver.log 2>&1 &
pids+=($!)
# The SMTP sink asks for the log-in of run/dev.json's mail section, as a real mail server would.
bash tools/mail-sink.sh run/dev.json --host 127.0.0.1 --port 19025 --out run/mail --ready run/mail/.ready \
  > run/logs/smtpd.log 2>&1 &
pids+=($!)
sleep 1

cat <<MSG
Vetrik on http://127.0.0.1:9090 (platform core stand-in on :19090, S3 on :19000, mails in run/mail/).
A user token for the demo user alice:
  TOKEN=\$(./build-local/vetrik-standin --config run/dev.json --token alice)
MSG
./build-local/vetrik -c run/dev.json
