#!/usr/bin/env bash
# The shared library's dynamic symbols are exactly JNI_OnLoad and one export per native method
# of the given Java classes: nothing of the core leaks out, no native is missing.
#   check_exports.sh LIBRARY JAVA_CLASS_SOURCE...
set -euo pipefail
library=$1
shift
expected=$( (echo JNI_OnLoad
  for source in "$@"; do
    package=$(sed -nE 's/^package ([A-Za-z0-9_.]+);.*/\1/p' "$source")
    prefix=Java_$(tr . _ <<<"$package")_$(basename "$source" .java)_
    grep -oE 'native [A-Za-z_][][A-Za-z0-9_.<>]* +[A-Za-z_][A-Za-z0-9_]* *\(' "$source" |
      sed -E "s/.* ([A-Za-z_][A-Za-z0-9_]*) *\(\$/$prefix\1/"
  done) | sort)
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [ "$expected" != "$actual" ]; then
  echo "exports differ (< expected, > actual):"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "$(wc -l <<<"$actual") exports as declared"
