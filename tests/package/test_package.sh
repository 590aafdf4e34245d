#!/usr/bin/env bash
# Builds Kiru's Debian package with scripts/package.sh and checks it (test_package.py) on a session bus of
# its own. Changes nothing on this machine; with CI=true the package is also installed, used and purged.
set -euo pipefail
cd "$(dirname "$0")/../.."
deb=$(./scripts/package.sh | tail -n 1)
exec dbus-run-session -- /usr/bin/python3 tests/package/test_package.py "$deb"
