#!/usr/bin/env bash
# The fields of RdmaBridge's message and send-result classes that the RDMA bridge looks up when
# it initialises, each with the signature the bridge asks for (javap -s of the compiled
# classes): a renamed field or another type would leave initialize failing in every service.
#   check_rdma_fields.sh JAVAP CLASSPATH
set -euo pipefail
javap=$1 classpath=$2
fields() {
  "$javap" -s -p -cp "$classpath" "$1" |
    awk '/^  [a-z].*[^)];$/ { n = $NF; sub(/;$/, "", n) } /descriptor:/ && n != "" { print n, $2; n = "" }' |
    sort
}
expected_message=$(sort <<'LIST'
contextId I
queuePairNum J
sendFailed Z
traceStartNanos J
headerBuffer Ljava/nio/ByteBuffer;
messageBuffer Ljava/nio/ByteBuffer;
dataBuffer Ljava/nio/ByteBuffer;
headerBufferPosition I
headerBufferLimit I
messageBufferPosition I
messageBufferLimit I
dataBufferPosition I
dataBufferLimit I
LIST
)
expected_completion=$(sort <<'LIST'
responseObject Ljava/lang/Object;
success Z
LIST
)
status=0
for pair in "com.kelvane.rdma.RdmaBridge\$Message:expected_message" \
            "com.kelvane.rdma.RdmaBridge\$ServerSendCompletion:expected_completion"; do
  class=${pair%%:*} list=${pair##*:}
  expected=${!list}
  actual=$(fields "$class")
  if [ "$actual" != "$expected" ]; then
    echo "$class: fields differ (< expected, > actual):"
    diff <(echo "$expected") <(echo "$actual") || true
    status=1
  fi
done
[ "$status" = 0 ] && echo "15 fields with the bridge's signatures"
exit "$status"
