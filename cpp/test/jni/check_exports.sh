#!/usr/bin/env bash
# The shared library's dynamic symbols are exactly JNI_OnLoad and one export per native method
# of the Java class: nothing of the core leaks out, no native is missing.
#   check_exports.sh LIBRARY JAVA_CLASS_SOURCE
set -euo pipefail
library=$1 source=$2
expected=$( (echo JNI_OnLoad
  grep -oE 'native [A-Za-z_][][A-Za-z0-9_.<>]* +[A-Za-z_][A-Za-z0-9_]* *\(' "$source" |
    sed -E 's/.* ([A-Za-z_][A-Za-z0-9_]*) *\($/Java_com_kelvane_client_JniAdapterBridge_\1/') | sort)
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exports differ (< expected, > actual):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(wc -l <<<"$actual") exports as declared"
