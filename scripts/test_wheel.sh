#!/usr/bin/env bash
# Installs a built wheel into a fresh virtual environment under /tmp and runs
# the test suite against it from a copy of tests/, so nothing of the source
# tree (build/, the in-tree stubs) can be imported in its place.
#   bash scripts/test_wheel.sh PYTHON WHEEL
set -euo pipefail
python="$1"
wheel="$(realpath "$2")"
src="$(cd "$(dirname "$0")/.." && pwd)"
tmp="$(mktemp -d /tmp/kelvo-wheel-test.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

echo "Installing $(basename "$wheel") into a fresh venv in $tmp"
"$python" -m venv "$tmp/venv"
"$tmp/venv/bin/python" -m pip install -q "$wheel[test,typecheck]"
cp -r "$src/tests" "$tmp/tests"
cd "$tmp"
"$tmp/venv/bin/python" - "$tmp/venv" <<'PY'
import os, sys, kelvo_native
where = os.path.realpath(kelvo_native.__file__)
print(f"kelvo_native {kelvo_native.__version__} from {where}")
assert where.startswith(os.path.realpath(sys.argv[1])), "not the installed wheel"
PY
echo "ldd of the installed module:"
ldd "$("$tmp/venv/bin/python" -c 'import kelvo_native; print(kelvo_native.__file__)')" | sed 's/^/  /'
"$tmp/venv/bin/python" -m pytest -q -p no:cacheprovider tests
