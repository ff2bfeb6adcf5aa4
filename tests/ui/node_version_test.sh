#!/usr/bin/env bash
# The Node.js version check install-deps.sh makes before installing the front end's packages.
set -uo pipefail
. "$(dirname "$0")/../../scripts/node-version.sh"

failed=0
while read -r version expected; do
  if node_version_supported "$version"; then got=yes; else got=no; fi
  if [ "$got" != "$expected" ]; then
    echo "FAIL: $version supported=$got, expected $expected"
    failed=1
  fi
done <<'ROWS'
18.19.0 no
20.0.0 no
20.18.3 no
20.19.0 yes
v20.20.2 yes
21.7.0 no
22.11.0 no
22.12.0 yes
23.11.0 no
24.1.0 yes
v25.0.0 yes
20.19 no
none no
ROWS
exit "$failed"
