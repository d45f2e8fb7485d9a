#!/usr/bin/env bash
# Installs what pixforge needs and builds it into a Python virtual environment:
# the active one, else .venv in the checkout (made with the python3 on PATH, or
# $PYTHON). Runs as root or as a user with sudo (used for apt only). Sourced by
# demo.sh (SETUP_FOR=run: what running needs) and test.sh (SETUP_FOR=test: the
# test tools too), which then use $PY, the environment's interpreter.
# The CUDA backend is built where an NVIDIA driver is present, or when
# PIXFORGE_CUDA=ON asks for it (PIXFORGE_CUDA=OFF: never).
# Whatever is installed and current is skipped.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
SETUP_FOR=${SETUP_FOR:-run}

PACKAGES="build-essential cmake ninja-build git libgdal-dev gdal-bin libcurl4-openssl-dev
          libssl-dev zlib1g-dev libzstd-dev libdeflate-dev pkg-config python3-dev python3-venv"
# The tests also check COG files with GDAL's own validator (python3-gdal).
[ "$SETUP_FOR" = test ] && PACKAGES="$PACKAGES libgtest-dev python3-gdal"
missing=""
for package in $PACKAGES; do
    dpkg -s "$package" >/dev/null 2>&1 || missing="$missing $package"
done
if [ -n "$missing" ]; then
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO="sudo"
    echo "setup: installing system packages:$missing"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    # shellcheck disable=SC2086
    $SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

if [ -n "${VIRTUAL_ENV:-}" ]; then
    PY="$VIRTUAL_ENV/bin/python"
    echo "setup: using the active environment $VIRTUAL_ENV"
else
    if [ ! -x .venv/bin/python ]; then
        echo "setup: creating .venv with $(command -v "${PYTHON:-python3}")"
        "${PYTHON:-python3}" -m venv .venv
    fi
    PY="$PWD/.venv/bin/python"
    echo "setup: using $PWD/.venv"
fi
export PY
STAMPS="$("$PY" -c 'import sys; print(sys.prefix)')/pixforge-setup"
mkdir -p "$STAMPS"

# A stamp of what a step used; the step runs again only when it changed.
digest() { cat "$@" | sha256sum | cut -d' ' -f1; }
current() { [ -f "$STAMPS/$1" ] && [ "$(cat "$STAMPS/$1")" = "$2" ]; }

REQUIREMENTS=requirements.txt
[ "$SETUP_FOR" = test ] && REQUIREMENTS=requirements-dev.txt
stamp=$(digest requirements.txt "$REQUIREMENTS")
if ! current "$REQUIREMENTS" "$stamp"; then
    echo "setup: installing the Python packages of $REQUIREMENTS"
    "$PY" -m pip install -q --disable-pip-version-check -r "$REQUIREMENTS"
    echo "$stamp" > "$STAMPS/$REQUIREMENTS"
fi

case "${PIXFORGE_CUDA:-AUTO}" in
    ON|OFF) CUDA=$PIXFORGE_CUDA ;;
    *) if [ -e /proc/driver/nvidia/version ] || command -v nvidia-smi >/dev/null 2>&1; then
           CUDA=ON
       else
           CUDA=OFF
       fi ;;
esac
TESTS=OFF
[ "$SETUP_FOR" = test ] && TESTS=ON
stamp="$CUDA $TESTS $(find src python tests/cpp CMakeLists.txt pyproject.toml -type f -print0 \
        | sort -z | xargs -0 cat | sha256sum | cut -d' ' -f1)"
if current build "$stamp" && "$PY" -c "import pixforge" 2>/dev/null; then
    echo "setup: pixforge is built and current"
else
    if [ "$CUDA" = ON ]; then
        echo "setup: building pixforge with its CUDA backend (five GPU generations) in build/py:" \
            "the first build takes about 5 minutes on 2 cores"
    else
        echo "setup: building pixforge in build/py: the first build takes about 2 minutes on 2 cores"
    fi
    # pip hides the compiler; its log is kept, and the build's [done/total] steps shown.
    log=build/setup-build.log
    mkdir -p build
    "$PY" -m pip install -v --disable-pip-version-check --no-build-isolation \
        --config-settings=build-dir=build/py \
        --config-settings=cmake.define.PIXFORGE_BUILD_TESTS=$TESTS \
        --config-settings=cmake.define.PIXFORGE_CUDA=$CUDA \
        . > "$log" 2>&1 < /dev/null &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do
        step=$(grep -o '^ *\[[0-9]*/[0-9]*\]' "$log" | tail -n 1 | tr -d ' ' || true)
        [ -n "$step" ] && printf '\rsetup: compiling %s ' "$step"
        sleep 2
    done
    if ! wait "$pid"; then
        printf '\n'
        tail -n 40 "$log"
        echo "setup: the build failed; the whole log is $log" >&2
        exit 1
    fi
    printf '\n'
    echo "$stamp" > "$STAMPS/build"
fi
echo "setup: pixforge is installed in $("$PY" -c 'import sys; print(sys.prefix)')"
