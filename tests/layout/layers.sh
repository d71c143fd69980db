#!/usr/bin/env bash
# Layers only point down: core knows neither the session nor the window,
# customer-core knows no window, and the executable's entry (customer/src/main)
# is imported by nothing of the program: it starts the window, it does not sit
# beneath it.
set -uo pipefail
root=${1:?usage: layers.sh SOURCE_DIR}
cd "$root" || exit 2

failed=0
# forbid FOLDER PATTERN WHY: no source under FOLDER includes a header whose
# path matches the extended regular expression PATTERN.
forbid() {
  local folder=$1 pattern=$2 why=$3 hits
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"($pattern)/" "$folder" --include='*.cpp' --include='*.hpp' || true)
  if [ -n "$hits" ]; then
    echo "FAIL: $why"
    echo "$hits"
    failed=1
  fi
}

customer_core='adb|driver|session|status|tunnel'
customer='app|fonts|launch|main|product'

forbid core "$customer_core|$customer" "core includes the session or the window"
forbid customer-core "$customer" "customer-core includes the window"
for folder in app fonts launch product; do
  forbid "customer/src/$folder" "main" "customer/src/$folder includes the entry (main/)"
done
forbid customer/src/product "app|fonts|launch" "the product's names include the window"

[ "$failed" -eq 0 ] && echo "layers: ok"
exit "$failed"
