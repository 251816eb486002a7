#!/bin/bash
# End to end over the harness with curl: the real dispatcher and session
# behind HTTP, replies read by Debian's Python, the fake cloud service as
# the cloud. Usage: e2e_test.sh HARNESS SOURCE_DIR
set -u
HARNESS=$1
SOURCE_DIR=$2
PY=/usr/bin/python3
WORK=$(mktemp -d /tmp/pdx-e2e-XXXXXX)
FAILS=0
HPID= EPID= H2PID=
trap 'kill $HPID $EPID $H2PID 2>/dev/null; rm -rf "$WORK"' EXIT

# The fake cloud: says its port, ends when its stdin closes (with this script).
coproc FAKE { exec "$PY" "$SOURCE_DIR/core/tests/cloud/fake_cloud/fake_cloud.py"; }
read -r line <&"${FAKE[0]}"
CLOUD="http://127.0.0.1:${line#PORT }"

mkdir -p "$WORK/static"
printf '<!doctype html><html><head><title>t</title><script type="module" src="/app.js"></script></head><body></body></html>' > "$WORK/static/index.html"
echo 'console.log(1)' > "$WORK/static/app.js"

# seen_in FILE REGEX [PID]: waits until FILE has a line matching REGEX, or
# PID (when given) has ended; the bound (300 s) only ends a hang.
seen_in() {
  for _ in $(seq 1 6000); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    [ -z "${3:-}" ] || kill -0 "$3" 2>/dev/null || break
    sleep 0.05
  done
  grep -q "$2" "$1" 2>/dev/null
}

# start_harness OUTFILE ARGS... -> sets STARTED_PID and STARTED_URL
start_harness() {
  local out=$1; shift
  "$HARNESS" "$@" > "$out" 2> "$out.err" &
  STARTED_PID=$!
  seen_in "$out" '^harness: listening on ' $STARTED_PID
  STARTED_URL=$(sed -n 's/^harness: listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$out")
  [ -n "$STARTED_URL" ] || { echo "harness did not start"; cat "$out.err"; exit 1; }
}
start_harness "$WORK/out" --static "$WORK/static" --cloud-url "$CLOUD" --bridge
HPID=$STARTED_PID URL=$STARTED_URL
BRIDGE=$(sed -n 's/^harness: bridge listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$WORK/out")

curl -sN "$URL/events" > "$WORK/events" &
EPID=$!

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
# inv NAME ARGS_JSON -> the envelope
inv() { curl -s -X POST "$URL/invoke" -H 'Content-Type: application/json' --data-binary "{\"name\":\"$1\",\"args\":$2}"; }
# inv_at URL NAME ARGS_JSON: the same against another harness
inv_at() { curl -s -X POST "$1/invoke" -H 'Content-Type: application/json' --data-binary "{\"name\":\"$2\",\"args\":$3}"; }
# expect WHAT ENVELOPE PYTHON_EXPR (m is the parsed envelope)
expect() {
  if ! printf '%s' "$2" | "$PY" -c "import json,sys; m=json.load(sys.stdin); sys.exit(0 if ($3) else 1)"; then
    fail "$1: $2"
  fi
}
value() { printf '%s' "$1" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["value"])'; }
# bridge_unlock PASSWORD -> "STATUS BODY" of the bridge's POST /unlock
bridge_unlock() {
  curl -s -w ' %{http_code}' -X POST "$BRIDGE/unlock" -H "Authorization: Bearer $TOKEN" \
    -H 'Content-Type: application/json' --data-binary "{\"password\":\"$1\"}"
}
recorded() { curl -s "$URL/__pemberdax_recorded"; }

PASSWORD='Correct-Horse-42!'
VAULT=$(value "$(inv get_default_vault_path_cmd '{}')")
case "$VAULT" in /tmp/pemberdax-harness-*/vault.db) ;; *) fail "default path in the harness folder: $VAULT" ;; esac
SK=$(value "$(inv generate_secret_key_cmd '{}')")

# The stand-ins for the desktop answer as the program does: the bridge's
# unlock without a signed-in desktop is 409, the URL opener takes HTTPS only.
[ -n "$BRIDGE" ] || fail "bridge address: $(cat "$WORK/out")"
TOKEN=$(value "$(inv get_bridge_token_cmd '{}')")
r=$(bridge_unlock "$PASSWORD")
[ "$r" = '{"error":"desktop is not signed in"} 409' ] || fail "bridge unlock while signed out: $r"
r=$(inv open_external_url_cmd '{"url":"https://example.com/help"}'); expect "open an HTTPS address" "$r" 'm == {"ok": True, "value": None}'
r=$(inv open_external_url_cmd '{"url":"http://example.com/"}')
expect "open a plain HTTP address" "$r" 'not m["ok"] and m["error"] == "Only HTTPS URLs can be opened externally"'
expect "recorded" "$(recorded)" 'm == {"opened": ["https://example.com/help"], "bridge_unlocks": ["desktop is not signed in"], "clipboard": None}'

r=$(inv is_unlocked_cmd '{}'); expect "locked at start" "$r" 'm == {"ok": True, "value": False}'
r=$(inv initialize_vault_cmd "{\"path\":\"$VAULT\",\"password\":\"$PASSWORD\",\"secretKey\":\"$SK\"}")
expect "initialise" "$r" 'm == {"ok": True, "value": None}'
r=$(inv initialize_vault_cmd "{\"path\":\"$VAULT\",\"password\":\"$PASSWORD\",\"secretKey\":\"$SK\"}")
expect "initialise twice" "$r" 'not m["ok"] and m["error"] == "Local vault already exists. Unlock and sync it before replacing it."'
r=$(inv get_unlocked_vault_cmd '{}')
expect "vault view" "$r" 'm["ok"] and list(m["value"]) == ["vaults","entries","stored_passkeys","attachment_refs","sharing_keypair","recipient_key_pins","security_findings","environment_revisions","view_mark"] and len(m["value"]["view_mark"]) > 0'
r=$(inv lock_vault_cmd '{}'); expect "lock" "$r" 'm == {"ok": True, "value": None}'
r=$(inv get_unlocked_vault_cmd '{}'); expect "locked vault is null" "$r" 'm == {"ok": True, "value": None}'
r=$(inv unlock_vault_cmd "{\"path\":\"$VAULT\",\"email\":\"local@pemberdax\",\"password\":\"wrong-password\",\"secretKey\":\"$SK\"}")
expect "wrong password" "$r" 'not m["ok"] and m["error"].startswith("Failed to unwrap account key")'
r=$(inv unlock_vault_cmd "{\"path\":\"$VAULT\",\"email\":\"local@pemberdax\",\"password\":\"$PASSWORD\",\"secretKey\":\"$SK\"}")
expect "unlock" "$r" 'm["ok"] and m["value"]["vaults"][0]["id"] == "personal"'
r=$(inv is_unlocked_cmd '{}'); expect "unlocked" "$r" 'm == {"ok": True, "value": True}'

# Save: the page's view comes back with a new entry and stays after a lock.
view=$(inv get_unlocked_vault_cmd '{}')
args=$(printf '%s' "$view" | "$PY" -c '
import json, sys
v = json.load(sys.stdin)["value"]
v["entries"].append({"id": "e2e-1", "vault_id": "personal", "name": "Saved from the page", "category": "Login",
                     "username": "u", "password": "p@ss", "url": "https://example.org", "notes": None,
                     "favorite": False, "updated_at": "2026-01-01T00:00:00Z", "history": []})
print(json.dumps({"vault": v}))')
r=$(inv save_vault_cmd "$args"); expect "save" "$r" 'm["ok"] and list(m["value"]) == ["view_mark"] and len(m["value"]["view_mark"]) > 0'
r=$(inv save_vault_cmd '{"vault":7}')
expect "save refuses a bad vault" "$r" 'not m["ok"] and m["error"].startswith("invalid args `vault` for command `save_vault_cmd`: invalid type: integer `7`")'
inv lock_vault_cmd '{}' > /dev/null
r=$(inv unlock_vault_cmd "{\"path\":\"$VAULT\",\"email\":\"local@pemberdax\",\"password\":\"$PASSWORD\",\"secretKey\":\"$SK\"}")
expect "saved entry after lock and unlock" "$r" '[e["name"] for e in m["value"]["entries"]] == ["Saved from the page"]'

# Backup out, restore into a new file.
BACKUP="$WORK/backups/vault-backup.quarn"
r=$(inv export_backup_cmd "{\"path\":\"$BACKUP\"}"); expect "export backup" "$r" 'm == {"ok": True, "value": None}'
r=$(inv export_backup_cmd "{\"path\":\"$BACKUP\"}")
expect "backup never overwrites" "$r" 'not m["ok"] and m["error"] == "Local vault already exists. Unlock and sync it before replacing it."'
inv lock_vault_cmd '{}' > /dev/null
RESTORED="$WORK/restored.db"
r=$(inv import_backup_cmd "{\"backupPath\":\"$BACKUP\",\"destinationPath\":\"$RESTORED\",\"email\":\"local@pemberdax\",\"password\":\"$PASSWORD\"}")
expect "import without a stored Secret Key" "$r" 'not m["ok"] and m["error"] == "Secret Key required"'
r=$(inv import_backup_cmd "{\"backupPath\":\"$BACKUP\",\"destinationPath\":\"$RESTORED\",\"email\":\"local@pemberdax\",\"password\":\"$PASSWORD\",\"secretKey\":\"$SK\"}")
expect "import backup" "$r" '[e["name"] for e in m["value"]["entries"]] == ["Saved from the page"]'
cmp -s "$BACKUP" "$RESTORED" || fail "restored file equals the backup"
r=$(inv export_local_encrypted_vault_cmd "{\"sourcePath\":null,\"destinationPath\":\"$WORK/plain/copy.db\"}")
expect "plain copy of the default vault" "$r" 'm == {"ok": True, "value": None}'
cmp -s "$VAULT" "$WORK/plain/copy.db" || fail "plain copy equals the vault file"

# The protocol's own answers.
r=$(inv Is_unlocked_cmd '{}'); expect "name case" "$r" 'not m["ok"] and m["error"] == "Command Is_unlocked_cmd not found" and m["kind"] == "not_found"'
r=$(inv has_stored_secret_key_cmd '{"email":null}')
expect "argument kinds" "$r" 'm["error"] == "invalid args `email` for command `has_stored_secret_key_cmd`: invalid type: null, expected a string"'
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$URL/invoke" --data-binary '[1]'); [ "$code" = 400 ] || fail "body not an object: $code"
# The arguments reach the command as they were written, in any member order.
r=$(curl -s -X POST "$URL/invoke" --data-binary ' { "args" : {"email" : "nobody\u0040example.org"} , "name":"has_stored_secret_key_cmd" } ')
expect "members in any order, escapes as written" "$r" 'm == {"ok": True, "value": False}'
r=$(curl -s -X POST "$URL/invoke" --data-binary '{"name":"has_stored_secret_key_cmd","args":{"email":7}}')
expect "argument kinds checked by the command" "$r" 'm["error"] == "invalid args `email` for command `has_stored_secret_key_cmd`: invalid type: integer `7`, expected a string"'
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$URL/invoke" --data-binary '{"name":"is_unlocked_cmd"} x'); [ "$code" = 400 ] || fail "trailing bytes: $code"
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: attacker.example' "$URL/health"); [ "$code" = 403 ] || fail "foreign Host: $code"
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: http://attacker.example' -X POST "$URL/invoke" --data-binary '{"name":"is_unlocked_cmd"}'); [ "$code" = 403 ] || fail "foreign Origin: $code"
page=$(curl -s "$URL/")
case "$page" in *'<head><title>t</title><script src="/__pemberdax_bridge.js"></script><script type="module"'*) ;; *) fail "bridge script injected first: $page" ;; esac
[ "$(curl -s "$URL/app.js")" = 'console.log(1)' ] || fail "static file"
curl -s "$URL/__pemberdax_bridge.js" | grep -q 'window, "__PEMBERDAX__"' || fail "bridge script"
# Sent as they are even to a client that takes brotli, as a browser does:
# compressing a large vault on loopback took seconds.
: > "$WORK/static/empty.txt"
for request in "/app.js" "/" "/__pemberdax_bridge.js" "/__pemberdax_recorded" "/health" "/empty.txt" "/missing.js" \
  "-X POST $URL/invoke --data-binary {\"name\":\"get_unlocked_vault_cmd\"}"; do
  case "$request" in /*) request="$URL$request" ;; esac
  # shellcheck disable=SC2086 # the request is split into curl's words on purpose
  headers=$(curl -s -D - -o "$WORK/plain.body" -H 'Accept-Encoding: gzip, deflate, br' $request)
  case "$headers" in *[Cc]ontent-[Ee]ncoding*) fail "compressed reply to $request: $headers" ;; esac
  length=$(printf '%s' "$headers" | sed -n 's/^[Cc]ontent-[Ll]ength: *\([0-9]*\).*/\1/p')
  [ "$length" = "$(stat -c %s "$WORK/plain.body")" ] || fail "length of the reply to $request: $headers"
done
code=$(curl -s --path-as-is -o /dev/null -w '%{http_code}' "$URL/../../etc/passwd"); [ "$code" = 404 ] || fail "outside the static folder: $code"

# The cloud: register against the fake service, then environments, whose
# context goes stale when the vault is locked and unlocked again.
EMAIL=alice@example.com
CLOUD_VAULT="$WORK/cloud/vault.db"
CSK=$(value "$(inv generate_secret_key_cmd '{}')")
r=$(inv register_user_cmd "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\",\"secretKey\":\"$CSK\",\"serverUrl\":\"$CLOUD\",\"vaultPath\":\"$CLOUD_VAULT\",\"saveRecoveryKit\":false,\"includeMasterPasswordInRecovery\":true}")
expect "register" "$r" "m == {'ok': True, 'value': '$CSK'}"
r=$(inv has_cloud_session_cmd '{}'); expect "signed in" "$r" 'm == {"ok": True, "value": True}'
listing=$(inv list_project_environments_cmd '{}')
expect "environment listing" "$listing" 'm["ok"] and list(m["value"]) == ["session_context", "environments"] and m["value"]["environments"] == []'
CTX=$(printf '%s' "$listing" | "$PY" -c 'import json,sys; print(json.dumps(json.load(sys.stdin)["value"]["session_context"]))')
r=$(inv mutate_project_environment_cmd "{\"input\":{\"operation\":\"create\",\"name\":\"Staging\"},\"expectedSession\":$CTX}")
expect "create environment" "$r" 'm["ok"] and len(m["value"]["environment_id"]) == 36'
ENV_ID=$(printf '%s' "$r" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["value"]["environment_id"])')
r=$(inv mutate_project_environment_cmd "{\"input\":{\"operation\":\"set\",\"id\":\"$ENV_ID\",\"name\":\"API_KEY\",\"value\":\"v-123\",\"masked\":true},\"expectedSession\":$CTX}")
expect "set variable" "$r" 'm == {"ok": True, "value": {"environment_id": None}}'
r=$(inv list_project_environments_cmd '{}')
expect "listing without values" "$r" 'm["value"]["environments"][0]["variables"] == [{"name": "API_KEY", "masked": True}] and "v-123" not in json.dumps(m)'
r=$(inv reveal_environment_variable_cmd "{\"id\":\"$ENV_ID\",\"name\":\"API_KEY\",\"expectedSession\":$CTX}")
expect "reveal" "$r" 'm == {"ok": True, "value": "v-123"}'
inv lock_vault_cmd '{}' > /dev/null
r=$(inv unlock_vault_cmd "{\"path\":\"$CLOUD_VAULT\",\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}")
expect "unlock with the stored Secret Key" "$r" 'm["ok"] and len(m["value"]["environment_revisions"]) == 1'
r=$(inv reveal_environment_variable_cmd "{\"id\":\"$ENV_ID\",\"name\":\"API_KEY\",\"expectedSession\":$CTX}")
expect "stale context" "$r" 'not m["ok"] and m["error"] == "Session changed; reload before continuing" and m["kind"] == "stale_context"'

# The bridge's unlock of the signed-in desktop, as the program answers it.
inv lock_vault_cmd '{}' > /dev/null
r=$(bridge_unlock "wrong-password"); case "$r" in *' 401') ;; *) fail "bridge unlock, wrong password: $r" ;; esac
r=$(bridge_unlock "$PASSWORD")
[ "$r" = "{\"unlocked\":true,\"email\":\"$EMAIL\"} 200" ] || fail "bridge unlock: $r"
r=$(inv is_unlocked_cmd '{}'); expect "unlocked by the bridge" "$r" 'm == {"ok": True, "value": True}'
expect "unlocks recorded" "$(recorded)" "m['bridge_unlocks'][0] == 'desktop is not signed in' and len(m['bridge_unlocks']) == 3 and m['bridge_unlocks'][2] == '$EMAIL'"

# Attachments: a 3 MiB file up to the fake blob store and back, equal.
view=$(inv get_unlocked_vault_cmd '{}')
args=$(printf '%s' "$view" | "$PY" -c '
import json, sys
v = json.load(sys.stdin)["value"]
v["entries"].append({"id": "with-file", "vault_id": "personal", "name": "Has a file", "category": "Login",
                     "username": "u", "password": "p", "url": None, "notes": None, "favorite": False,
                     "updated_at": "2026-01-01T00:00:00Z", "history": []})
print(json.dumps({"vault": v}))')
r=$(inv save_vault_cmd "$args"); expect "save before upload" "$r" 'm["ok"] and list(m["value"]) == ["view_mark"]'
head -c 3145728 /dev/urandom > "$WORK/big.bin"
r=$(inv upload_entry_attachment_cmd "{\"entryId\":\"with-file\",\"filePath\":\"$WORK/big.bin\"}")
expect "upload" "$r" 'm["ok"] and m["value"]["display_name"] == "big.bin" and m["value"]["content_type"] == "application/octet-stream" and m["value"]["encryption_key_material"] == ""'
ATT=$(printf '%s' "$r" | "$PY" -c 'import json,sys; print(json.load(sys.stdin)["value"]["id"])')
r=$(inv download_entry_attachment_cmd "{\"attachmentId\":\"$ATT\",\"destinationPath\":\"$WORK/big.out\"}")
expect "download" "$r" 'm == {"ok": True, "value": None}'
cmp -s "$WORK/big.bin" "$WORK/big.out" || fail "downloaded attachment equals the file"
r=$(inv list_entry_attachments_cmd '{"entryId":"with-file"}'); expect "list" "$r" "[a['id'] for a in m['value']] == ['$ATT']"
r=$(inv delete_entry_attachment_cmd "{\"attachmentId\":\"$ATT\"}"); expect "delete" "$r" 'm == {"ok": True, "value": None}'
r=$(inv list_entry_attachments_cmd '{"entryId":"with-file"}'); expect "list after delete" "$r" 'm == {"ok": True, "value": []}'

# Pairing a second harness (a new device) with this one.
start_harness "$WORK/out2" --cloud-url "$CLOUD"
H2PID=$STARTED_PID URL2=$STARTED_URL
r=$(inv create_pairing_cmd '{"deviceName":"Second harness"}')
expect "create pairing" "$r" 'm["ok"] and set(m["value"]) == {"pairing_id", "qr_payload", "expires_at", "pairing_secret"}'
PID_=$(value "$(printf '%s' "$r" | "$PY" -c 'import json,sys; v=json.load(sys.stdin)["value"]; print(json.dumps({"ok": True, "value": v["pairing_id"]}))')")
PSECRET=$(value "$(printf '%s' "$r" | "$PY" -c 'import json,sys; v=json.load(sys.stdin)["value"]; print(json.dumps({"ok": True, "value": v["pairing_secret"]}))')")
PAIRING="\"pairingId\":\"$PID_\",\"pairingSecret\":\"$PSECRET\",\"serverUrl\":\"$CLOUD\""
r=$(inv_at "$URL2" accept_pairing_cmd "{\"email\":\"$EMAIL\",$PAIRING}")
expect "accept before approval" "$r" 'not m["ok"] and m["error"] == "Pairing not approved yet (pending)" and m["kind"] == "pending"'
r=$(inv approve_pairing_cmd "{\"pairingId\":\"$PID_\"}"); expect "approve pairing" "$r" 'm == {"ok": True, "value": None}'
r=$(inv_at "$URL2" accept_pairing_cmd "{\"email\":\"$EMAIL\",$PAIRING}"); expect "accept pairing" "$r" 'm == {"ok": True, "value": None}'
r=$(inv_at "$URL2" has_cloud_session_cmd '{}'); expect "second device signed in" "$r" 'm == {"ok": True, "value": True}'
r=$(inv_at "$URL2" list_devices_cmd '{}'); expect "second device lists the devices" "$r" '"Second harness" in [d["name"] for d in m["value"]]'
kill -TERM $H2PID; wait $H2PID; H2PID=

# The page API script under Node, over this harness: promises unwrap the
# envelope, listeners get {event, payload} until they unlisten.
if command -v node > /dev/null; then
  got=$(curl -s "$URL/__pemberdax_bridge.js" | node -e '
const base = process.argv[1];
const realFetch = globalThis.fetch;
globalThis.fetch = (u, o) => realFetch(base + u, o);
const sources = [];
globalThis.EventSource = class { constructor(u) { this.url = u; sources.push(this); } };
globalThis.window = globalThis;
eval(require("fs").readFileSync(0, "utf8"));
(async () => {
  const api = window.__PEMBERDAX__;
  const value = await api.invoke("is_unlocked_cmd", {});
  let error;
  try { await api.invoke("no_such_cmd", {}); } catch (e) { error = [String(e), e.kind]; }
  const seen = [];
  const unlisten = api.listen("vault-locked", (e) => seen.push(e));
  const send = () => sources[0].onmessage({ data: JSON.stringify({ event: "vault-locked", payload: null }) });
  send(); unlisten(); send();
  console.log(JSON.stringify({ value, error, seen, sources: sources.map((s) => s.url), frozen: Object.isFrozen(api) }));
})();' "$URL")
  [ "$got" = '{"value":true,"error":["Command no_such_cmd not found","not_found"],"seen":[{"event":"vault-locked","payload":null}],"sources":["/events"],"frozen":true}' ] || fail "page API under Node: $got"
fi

# Events arrive on the stream as {"event","payload"}.
seen_in "$WORK/events" '^data: {"event":"vault-locked","payload":null}$' || fail "vault-locked event: $(cat "$WORK/events")"

DATA_DIR=$(dirname "$VAULT")
kill -TERM $HPID
wait $HPID; rc=$?
[ $rc = 0 ] || fail "exit status after SIGTERM: $rc"
[ ! -e "$DATA_DIR" ] || fail "temporary data folder left behind"

[ $FAILS = 0 ] && echo "all passed"
exit $FAILS
