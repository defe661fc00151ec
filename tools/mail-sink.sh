#!/usr/bin/env bash
# The SMTP sink of the local run: tests/support/smtpd.py offering AUTH and
# asking for the log-in of the given configuration's mail section (the sender
# address and its password, taken as plain text), so the server's mails are
# delivered as they would be to a real mail server. Mails land as N.eml (with
# N.from, N.rcpt) in the --out directory.
# Usage: tools/mail-sink.sh CONFIG --out DIR --ready FILE [--host H] [--port P]
set -euo pipefail
config=$1
shift
here=$(cd "$(dirname "$0")/.." && pwd)
login=$(/usr/bin/python3 - "$config" <<'PY'
import json, sys
mail = {k.lower(): v for k, v in json.load(open(sys.argv[1])).items()}.get("mail") or {}
mail = {k.lower(): v for k, v in mail.items()}
print(mail.get("sender_mail", ""))
print(mail.get("auth_password", ""))
PY
)
user=$(sed -n 1p <<<"$login")
password=$(sed -n 2p <<<"$login")
exec /usr/bin/python3 "$here/tests/support/smtpd.py" --auth "$user" "$password" "$@"
