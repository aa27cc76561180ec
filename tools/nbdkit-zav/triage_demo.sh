#!/usr/bin/env bash
# Triage of a unit's disk over NBD, without imaging it first: builds a 64 MiB
# disk with an MBR partition table, a FAT partition (mtools) and an ext4 one
# (mkfs.ext4 -E offset= -d, no loop device), serves it read-only from a
# simulated unit, and looks at it through the zav plugin with nbdinfo,
# nbdfuse + The Sleuth Kit (mmls, fsstat, fls, icat) and qemu-img convert.
# Runs itself inside scripts/private_network.sh. Needs fdisk (sfdisk),
# mtools, e2fsprogs, nbdkit, libnbd-bin, fuse3, sleuthkit, qemu-utils.
#
#   bash tools/nbdkit-zav/triage_demo.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=$root/build/linux/bin
if [[ ${ZAV_PRIVATE_NET:-} != 1 ]]; then
  exec bash "$root/scripts/private_network.sh" -- bash "$(readlink -f "${BASH_SOURCE[0]}")" "$@"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zav-triage.XXXXXX")
pids=()
cleanup() {
  fusermount3 -u "$work/mnt" 2>/dev/null || true
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
say() { printf '\n$ %s\n' "$*"; }

# The evidence: partition 1 FAT16 from sector 2048 (16 MiB), partition 2
# Linux from sector 34816 to the end.
truncate -s 64M evidence.img
printf 'label: dos\nlabel-id: 0x5a4e0029\nstart=2048, size=32768, type=6\nstart=34816, type=83\n' |
  sfdisk -q evidence.img
mkdir -p files/notes
echo "meeting at the docks, 23:00" >files/notes/plan.txt
head -c 200000 /dev/urandom >files/ledger.bin
mkfs.ext4 -q -F -L evidence -d files -E offset=$((34816 * 512)) evidence.img 30M
mformat -i evidence.img@@$((2048 * 512)) -T 32768 -v CAMERA ::
echo "IMG_0001 taken 2026-12-30" >DCIM.TXT
mcopy -i evidence.img@@$((2048 * 512)) DCIM.TXT ::/
chmod a-w evidence.img
sha256sum evidence.img | cut -c1-64 >evidence.sha256

"$bin/zavsim" --image evidence.img --ready-file ready 2>sim.log &
pids+=($!)
for ((i = 0; i < 100; ++i)); do [[ -s ready ]] && break; sleep 0.05; done

say nbdkit -U nbd.sock -P nbd.pid nbdkit-zav-plugin.so unit=0
nbdkit -U "$work/nbd.sock" -P "$work/nbd.pid" "$bin/nbdkit-zav-plugin.so" unit=0
for ((i = 0; i < 100; ++i)); do [[ -s nbd.pid ]] && break; sleep 0.05; done
pids+=("$(cat nbd.pid)")
uri="nbd+unix:///?socket=$work/nbd.sock"

say nbdinfo "$uri"
nbdinfo "$uri"

if [[ -e /dev/fuse ]] && command -v nbdfuse >/dev/null; then
  mkdir mnt
  say nbdfuse --readonly mnt "$uri" '&'
  nbdfuse --readonly mnt "$uri" &
  pids+=($!)
  for ((i = 0; i < 100; ++i)); do [[ -e mnt/nbd ]] && break; sleep 0.05; done
  say mmls mnt/nbd
  mmls mnt/nbd
  say fsstat -o 2048 mnt/nbd '| head -n 12'
  fsstat -o 2048 mnt/nbd | head -n 12
  say fls -o 2048 mnt/nbd
  fls -o 2048 mnt/nbd
  say fls -r -o 34816 mnt/nbd
  fls -r -o 34816 mnt/nbd
  inode=$(fls -r -o 34816 mnt/nbd | sed -n 's/.* \([0-9]*\):\tplan.txt$/\1/p')
  say icat -o 34816 mnt/nbd "$inode"
  icat -o 34816 mnt/nbd "$inode"
  fusermount3 -u mnt
else
  echo "(no FUSE here: mmls and fls need nbdfuse's file)"
fi

say qemu-img convert -f raw -O qcow2 "$uri" copy.qcow2
qemu-img convert -f raw -O qcow2 "$uri" copy.qcow2
say qemu-img compare -f raw evidence.img copy.qcow2
qemu-img compare -f raw -F qcow2 evidence.img copy.qcow2
say nbdcopy "$uri" - '| sha256sum'
echo "$(nbdcopy "$uri" - | sha256sum | cut -c1-64)  (the disk's: $(cat evidence.sha256))"
