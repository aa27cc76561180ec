#!/usr/bin/env bash
# Kills zavimage (SIGKILL: no cancel, no last save) in the middle of a paced
# read, once its map shows progress, then continues with --resume: only the
# sectors still missing are requested and the image equals the disk.
#   resume.sh COMMON... -- MIB [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
mib=$1
shift
sectors=$((mib * 2048))

e2e_disk source.img --size "${mib}M"
want=$(e2e_sha source.img)
rm -f source.img
e2e_sim_start --size "${mib}M" "$@"

map_shows_progress() {
  e2e_bg_running || e2e_fail "zavimage ended before it was killed"
  [[ -s disk.img.map ]] && e2e_map_runs disk.img.map | grep ' +$' >/dev/null
}
e2e_zavimage_start first read --unit 0 --count "$sectors" -o disk.img
e2e_wait_for 30 "the map to show sectors read" map_shows_progress
# The audit log is whole gzip members a second apart: zcat reads it while
# zavimage runs, and after it was killed.
log_reads() {
  e2e_bg_running || e2e_fail "zavimage ended before it was killed"
  zcat disk.img.log.gz 2>/dev/null | grep ' zavimage: reading LBA ' >/dev/null
}
e2e_wait_for 30 "zcat to read the log of the running zavimage" log_reads
e2e_zavimage_kill
# A live zavimage saves its map about once a second: an unchanged map shows
# that the process is gone (under Wine: that the killed process was the one
# running zavimage.exe).
map_sum=$(e2e_sha disk.img.map)
sleep 1.5
[[ $(e2e_sha disk.img.map) == "$map_sum" ]] || e2e_fail "the map still changes after zavimage was killed"
e2e_log "killed mid-read; map: $(e2e_map_runs disk.img.map | tr '\n' ';')"
e2e_map_runs disk.img.map | grep ' ?$' >/dev/null || e2e_fail "the read had finished before it was killed"

e2e_zavimage resume read --unit 0 -o disk.img --resume
e2e_sim_stop
e2e_expect_image resume disk.img "$want" "$sectors"
requested=$(e2e_err resume | sed -n 's/.*: \([0-9]*\) sectors to request in .*/\1/p')
[[ -n $requested ]] && ((requested > 0 && requested < sectors)) ||
  e2e_fail "the resumed read requested '${requested:-?}' sectors, expected only the missing part of $sectors"
e2e_log "resumed with $requested of $sectors sectors to request; image identical"
# The killed session and the resumed one, in order (a cut-off last member trimmed).
sessions=$(zcat disk.img.log.gz | tr -d '\r' | sed -n 's/^[0-9T:.-]*Z zavimage: session \(started\|ended\).*/\1/p' | tr '\n' ' ')
[[ $sessions == "started started ended " ]] || e2e_fail "the log's sessions read back as '$sessions'"
