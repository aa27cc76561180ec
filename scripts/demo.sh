#!/usr/bin/env bash
# The main job on the built-in simulated unit: builds what is missing, then,
# inside a private network namespace (nothing is broadcast on a real
# network), starts zavsim with a generated 256 MiB disk, lists the units with
# zavimage, images the whole disk with its progress, and shows that the
# image's SHA-256 matches the simulated disk's.
#
#   bash scripts/demo.sh [SIZE_MIB]        (default 256)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [[ "${ZAV_PRIVATE_NET:-}" != 1 ]]; then
  bash scripts/install_deps.sh --demo
  cmake --preset linux >/dev/null
  cmake --build --preset linux --target ZavAPI zavsim zavimage >/dev/null
  exec bash scripts/private_network.sh -- bash "$0" "$@"
fi

mib=${1:-256}
sectors=$((mib * 2048))
bin=$root/build/linux/bin
work=$(mktemp -d /tmp/zavapi-demo.XXXXXX)
trap 'kill "${sim:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

echo "== simulated unit: 127.0.0.5, generated disk of $mib MiB, paced like a gigabit link" >&2
"$bin/zavsim" --unit 127.0.0.5 --size "${mib}M" --write-image "$work/source.img"
source_sum=$(sha256sum "$work/source.img" | cut -d' ' -f1)
rm -f "$work/source.img"
"$bin/zavsim" --unit 127.0.0.5 --size "${mib}M" --rate 110000 --ready-file "$work/ready" &
sim=$!
for _ in $(seq 100); do [[ -s $work/ready ]] && break; sleep 0.05; done

# The library's own diagnostic lines (standard output) go to a file; the
# tool's table and progress (standard error) to the terminal.
echo "== zavimage list" >&2
"$bin/zavimage" list >>"$work/library.log"
echo "== zavimage read --unit 0 --count $sectors -o disk.img" >&2
"$bin/zavimage" read --unit 0 --count "$sectors" -o "$work/disk.img" >>"$work/library.log"

image_sum=$(sha256sum "$work/disk.img" | cut -d' ' -f1)
echo "== simulated disk SHA-256: $source_sum" >&2
echo "== image          SHA-256: $image_sum" >&2
echo "== library log: $(wc -l <"$work/library.log") lines, last ones:" >&2
tail -c 300 "$work/library.log" >&2
echo >&2
if [[ "$source_sum" == "$image_sum" ]]; then
  echo "== the image matches the simulated disk" >&2
else
  echo "== MISMATCH: the image differs from the simulated disk" >&2
  exit 1
fi
