#!/usr/bin/env bash
# Installs the Python client as a user does, with no package index: from its
# folder, from the source archive its backend makes, and as an editable
# install, each into a fresh virtual environment; then imports it from
# outside the tree and runs a check that needs no server.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PYTHONDONTWRITEBYTECODE=1

smoke='
import asyncio, sys
import crateclashers_client as cc
where = sys.argv[1]
assert cc.__file__.startswith(where), (cc.__file__, where)
assert cc.encode({"text": "hi", "n": 1}) == "{\"text\": \"hi\", \"n\": 1}"
assert cc.post_request("say", "{}") == b"POST say\n{}\n"
assert cc.discover([("127.0.0.1", 9)], timeout=0.05) == []
assert asyncio.run(cc.discover_async([("127.0.0.1", 9)], timeout=0.05)) == []
assert callable(cc.AsyncConnection) and callable(cc.connect)
print("imported", cc.__file__)
'

if ! python3 -c 'import ensurepip' 2>/dev/null; then
    echo "python3 -m venv needs ensurepip, which this Python lacks (Debian: apt-get install python3-venv)"
    exit 1
fi

# install NAME WHERE PIP-ARGUMENTS...: WHERE is where the module must come from.
install() {
    local name=$1 where=$2
    shift 2
    echo "-- $name"
    python3 -m venv "$work/$name"
    "$work/$name/bin/python" -m pip install --no-index --quiet --disable-pip-version-check "$@"
    (cd "$work" && "$work/$name/bin/python" -c "$smoke" "$where")
}

install folder "$work"/folder/ "$here"
sdist=$(cd "$here" && python3 -c '
import sys
sys.path.insert(0, "build_backend")
import crateclashers_build
print(crateclashers_build.build_sdist(sys.argv[1]))' "$work")
install sdist "$work"/sdist/ "$work/$sdist"
install editable "$here/" --editable "$here"
echo "the client installs and imports"
