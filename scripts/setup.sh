#!/usr/bin/env bash
# Prepares a machine for `make test` / `make demo`: the Debian build packages,
# a python3.13 virtual environment, and the package built and installed into it
# with its extras. A second run with no source changed skips the build.
#
#   bash scripts/setup.sh [VENV]          (default .venv)
#   PYTHON=/path/to/python3.13 bash scripts/setup.sh   use that interpreter
#   EXTRAS=test,typecheck bash scripts/setup.sh        extras to install (default test)
set -euo pipefail
venv="${1:-.venv}"
extras="${EXTRAS:-test}"
cd "$(dirname "$0")/.."

# Build tools and the libraries the extension links (static libcrypto, simdjson);
# unicode-data holds the character database text (PropList.txt) that the
# Unicode table generator and its test read.
debs=(g++ make cmake ninja-build pkg-config libssl-dev libsimdjson-dev unicode-data)

usable() {
    "$1" -c 'import sys, venv, ensurepip; assert sys.version_info[:2] >= (3, 13)' >/dev/null 2>&1
}

# A python3.13 that actually runs (pyenv shims may exist without the version).
find_python() {
    local c
    if [ -n "${PYTHON:-}" ]; then
        usable "$PYTHON" && { echo "$PYTHON"; return 0; }
        echo "PYTHON=$PYTHON is not a usable Python 3.13 or later (with venv and ensurepip)" >&2
        return 2
    fi
    for c in python3.13 python3.14 /usr/bin/python3.13 /usr/local/bin/python3.13 \
             "$HOME"/.pyenv/versions/3.1[3-9]*/bin/python3 /root/.pyenv/versions/3.1[3-9]*/bin/python3; do
        if usable "$c"; then
            command -v "$c" 2>/dev/null || echo "$c"
            return 0
        fi
    done
    return 1
}

missing=()
for p in "${debs[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
status=0
find_python >/dev/null || status=$?
[ "$status" = 2 ] && exit 1
if [ "$status" != 0 ]; then
    # Debian 13 ships python3.13; Debian 12 does not (see the README).
    if apt-cache show python3.13 >/dev/null 2>&1; then
        missing+=(python3.13 python3.13-venv python3.13-dev)
    else
        echo "No python3.13 found and this Debian release does not package it." >&2
        echo "Install one (pyenv, a python.org build or uv) and run with PYTHON=/path/to/python3.13." >&2
        exit 1
    fi
fi
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ]; then
        echo "Installing Debian packages: ${missing[*]}"
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    else
        echo "Missing Debian packages. Run:"
        echo "  sudo apt-get install -y ${missing[*]}"
        exit 1
    fi
fi

python="$(find_python)" || { echo "No python3.13 found" >&2; exit 1; }

if [ ! -x "$venv/bin/python" ]; then
    echo "Creating $venv from $python"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip
fi

# Everything that goes into the installed package; a change in any of it rebuilds.
stamp="$venv/.kelvo_native-build"
sources_hash() {
    {
        "$venv/bin/python" -c 'import sys; print(sys.version)'
        find src stubs CMakeLists.txt pyproject.toml LICENSE README.md -type f -print0 \
            | sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
}
want="$(sources_hash)"
have_hash="" have_extras=""
[ -f "$stamp" ] && { read -r have_hash have_extras < "$stamp" || true; }
all_extras="$(printf '%s\n' ${extras//,/ } ${have_extras//,/ } | sort -u | paste -sd, -)"
if [ "$want" = "$have_hash" ] && [ "$all_extras" = "$have_extras" ] &&
    "$venv/bin/python" -c 'import kelvo_native' >/dev/null 2>&1; then
    echo "kelvo_native in $venv is up to date with the sources (extras: $have_extras): build skipped"
    exit 0
fi

# The build reuses build/skbuild/ (pyproject.toml), so after an edit only the
# changed files are compiled. Build requirements come into the venv once
# (setuptools for the benchmark peers that PyPI has only as source).
rm -f "$stamp"
"$venv/bin/python" -m pip install -q 'scikit-build-core>=0.11' setuptools
mkdir -p build
log=build/pip-install.log
echo "Building and installing kelvo_native[$all_extras] into $venv (full log: $log)"
"$venv/bin/python" -m pip install -v --no-build-isolation ".[$all_extras]" >"$log" 2>&1 </dev/null &
pid=$!
# Progress: the compiler steps as they finish.
tail -n +1 -f --pid=$pid "$log" 2>/dev/null \
    | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] |^Successfully installed' || true
if ! wait $pid; then
    echo "Build failed; the end of $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
fi
echo "$want $all_extras" > "$stamp"
