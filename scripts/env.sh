# Sourced by the other scripts: puts the project's own tools first on PATH (today: a newer node, on machines
# whose system node is older than the browser tests' driver accepts).
_quillet_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [[ -x "$_quillet_root/.tools/node/bin/node" ]]; then
    export PATH="$_quillet_root/.tools/node/bin:$PATH"
fi
unset _quillet_root
