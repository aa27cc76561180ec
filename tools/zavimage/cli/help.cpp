// The text of zavimage --help.
#include "cli/options.h"

namespace zavimage {
namespace {

// Holds the usage text as a single raw string literal and hands it out through one function.
// Quotes, indentation and line breaks appear exactly as typed, and a closing parenthesis directly
// followed by a double quote would end the literal early. The text starts right after the opening
// parenthesis, so no blank line comes first, and it ends with its own newline. Its figures and
// words are typed by hand, not built from the code: the 60 s timeout repeats kDefaultTimeoutS, and
// status words such as "mismatch" and "incomplete" are those read_back reports, so a change there
// must be made here as well.
const char kHelp[] = R"(usage: zavimage COMMAND [options]

Images the disks of ZAV units through the ZavAPI library.

Commands:
  list [--wait MS]
      Lists the units that announce themselves within MS milliseconds
      (default 1500): index and the four texts of each announcement.
  read --unit N [--lba A] --count C -o IMAGE [--resume | --force]
       [--retry-bad] [--format raw|ewf] [--split SIZE] [--compress none|fast|best]
       [--segment-size SIZE] [--hash LIST] [--hash-window SIZE] [--verify]
       [--case T] [--evidence T] [--examiner T] [--description T] [--notes T]
       [--progress-fd FD] [--timeout S] [--wait MS]
      Reads sectors A .. A+C-1 (512 bytes each, A defaults to 0) into the
      raw file IMAGE; sector A+i lands at byte i*512. Beside it IMAGE.map
      (GNU ddrescue mapfile), IMAGE.status (one status byte per sector),
      the acquisition record IMAGE.json and IMAGE.txt (written at the start
      and at the end, however the read ends), the report IMAGE.html (for
      the case file: prints on A4 with a header, page numbers and a
      signature line) and the audit log IMAGE.log.gz (gzip, read with
      zcat: every message and every line of the library, with UTC times;
      appended to by a resume).
      The outcome: complete (exit 0), complete with N bad sectors (every
      sector arrived, N of them with a non-zero status byte: exit 13), or
      incomplete with its reason (sectors never arrived 11, destination
      full 12, interrupted 9, the unit fell silent 8, ...).
      The digests (--hash, default md5,sha1,sha256; also sha512, or none)
      are computed as the data arrive, in LBA order; unread sectors count
      as the image's zeros. --hash-window SIZE also keeps a digest (SHA-256
      if among --hash, else the first) of every SIZE bytes, in the record and with the map
      (default: about 1024 windows, at least 16M each), so that a later
      difference can be placed and a resume can check the image file.
      --split SIZE (K, M, G, T) writes IMAGE.001, IMAGE.002, ... of SIZE
      bytes each. --verify reads the range again at the end: a complete
      disk's digests are compared (exit 7 when they differ); a damaged
      disk's good sectors are read again and compared with the image. The
      case fields are free text, stored in the record as given.
      Before anything is touched, the destination must have room for the
      image, its map and record (exit 12 otherwise).
      --resume continues from IMAGE.map, requesting only the sectors it
      lists as '?' (and '-' with --retry-bad); it refuses a map made for
      another unit, range or sector size, an image shorter than the
      sectors the map lists as received, an image file whose windows
      differ from their digests, and a unit whose disk differs from the
      image where compared (the sectors the last session read past its
      last window, and a sample spread over the rest). After the unit
      falls silent in the middle of a read the same comparison runs, and a
      unit that came back with another disk makes the acquisition
      incomplete (exit 6). Without --resume an existing image, map,
      status, record, page or log file is an error unless --force is
      given. A read never sends a write request; the record says how many
      read requests zavimage sent and that no write was among them.
      --format ewf writes an Expert Witness (E01) image instead: IMAGE.E01
      (IMAGE.E02, ... past --segment-size, default 1500M), compressed as
      --compress says (default none), with the case fields, the unit's
      texts as model and serial number, zavimage's version, the system,
      the first session's start as acquisition date, the digests and the
      sectors not acquired in its error list. The data pass through
      IMAGE.E01.part, a raw working copy that is removed once no sector is
      left unread; --resume continues from it and writes the E01 again. An
      acquisition that is interrupted or cannot write leaves no E01, only
      the working copy.
      Several units at once: --unit 0,2 or --unit all, with {unit} in the
      image name (-o disk{unit}.img). Each unit is read by a zavimage of its
      own, into its own image, map, record, page and log; one progress line
      per unit. Ctrl+C cancels them all and each saves its map; the exit
      code is the first non-zero one of the units, 0 if every unit's
      acquisition is complete.
  verify --unit N -i IMAGE [--lba A] [--count C]
      Reads the range again and compares it with IMAGE sector by sector
      (byte i*512 holds sector A+i; a split image by its name, IMAGE; an
      E01 by IMAGE.E01); C defaults to the image's size in sectors. Sectors
      bad in the image's map, or sent bad now, are not compared (exit 13
      when there are any and the rest is equal). Reports the first
      differing sectors (up to 10) and their number.
  write --unit N [--lba A] -i IMAGE [--timeout S] [--verify] [--hash LIST]
       [--force]
      Writes IMAGE to sectors from A: a raw file, a split image by its name
      (IMAGE.001, ...), or an E01 (IMAGE.E01), read in chunks of 16 MiB, so
      any size fits in memory. A lone segment, an E01 under another name,
      an image not a whole number of sectors, or one whose map lists
      unread sectors (unless --force) is refused. Beside IMAGE it leaves a
      record IMAGE.write-YYYYMMDDTHHMMSSZ.json/.txt and its log .log.gz.
      --verify reads the range back and compares its digests with those of
      the data sent.
  summary --unit N [--timeout S]
      Asks the unit for its summary map; the library prints the map on
      standard output.
  cancel [--unit N] [--wait MS]
      Sends a cancel request to unit N (default 0).
  serve [--listen ADDR:PORT] [--dir FOLDER] [--token T] [--wait MS]
      A page for a web browser at http://ADDR:PORT/ (default
      127.0.0.1:8470) that lists the units that answer, starts
      acquisitions with their case fields (each a 'zavimage read' of its
      own, its image and files in FOLDER, default the current folder),
      cancels them and shows each live: progress, rate, sectors, map, then
      the result, hashes and links to the record, report, map and log.
      Acquisitions left in FOLDER by earlier runs are listed too; one that
      was cut off is offered its --resume. Beyond loopback the page needs
      the token (--token, at least 16 characters, or a new one printed at
      the start); every change is a POST from the page itself. Ctrl+C
      stops serving and cancels the running acquisitions.
  map MAPFILE -o FILE.svg [--force]
      Draws any GNU ddrescue mapfile as a picture: the range in rows of
      cells, read, bad, unfinished and not-read runs in four colours, each
      cell showing the worst state inside it, and the bad runs listed.
  log LOGFILE
      Prints an audit log (IMAGE.log.gz) as its lines were written: each
      run of library lines folded into one line becomes those lines again,
      each with the time its run began (zcat shows the file as it is).

Options:
  --unit N         index of the unit as 'list' shows it
  --lba A          first sector (decimal or 0x hexadecimal)
  --count C        number of sectors
  -o, --output F   image file to write
  -i, --input F    image file to read
  --resume         continue an earlier read from its map
  --force          start a read over, replacing existing files
  --retry-bad      with --resume: request '-' sectors again as well
  --format F       read: raw (default) or ewf (E01)
  --split SIZE     raw read: segments of SIZE bytes (K, M, G, T)
  --compress C     E01: none (default), fast or best
  --segment-size S E01: the largest segment file, 1M to 2047M (default 1500M)
  --hash LIST      md5, sha1, sha256, sha512, comma-separated, or none
  --hash-window S  read: a digest of every S bytes as well
  --verify         read, write: read the range again and compare
  --case, --evidence, --examiner, --description, --notes T
                   the case fields of a read (free UTF-8 text; an E01 holds
                   no line breaks or tabs in them)
  --progress-fd FD write progress lines "bytes=B total=T rate=R eta=S
                   since_data_ms=M status=W" about once a second to the
                   open descriptor FD, and a last line with status=done,
                   bad-sectors, failed, cancelled, interrupted, timeout,
                   incomplete or mismatch and result=CODE (summary reports
                   "elapsed_ms=M status=W" lines instead)
  --control-fd FD  cancel and save, as Ctrl+C does, once anything arrives
                   on the open descriptor FD or its writer closes it (how
                   serve cancels the reads it starts, on every system)
  --timeout S      give up, cancelling the operation, after S seconds
                   without data and without an end (read, verify, summary:
                   default 60; write: each 16 MiB chunk, default no limit);
                   0 means no limit
  --wait MS        how long to wait for the unit to announce itself
                   (default 1500)
  -h, --help       this text

Output: apart from this help, all of zavimage's messages, its progress and
the 'list' table go to standard error. Standard output carries only the
library's own diagnostic lines, so the two never interleave on one stream. On a terminal, progress
is one updating line; otherwise a plain line every 5 seconds.

Interrupts: SIGINT/SIGTERM (Ctrl+C) cancel the running operation, keep the
data already received and save the map; a second one ends zavimage at once
(the map on disk is still valid: it is replaced atomically, and only after
the image data it describes have been flushed).

Exit codes:
  0  success: the range was read complete, verified equal, or written
  1  the operation ended with a non-zero result code (3: cancelled), or
     every sector arrived good but the unit reported an error anyway
  2  usage error
  3  no unit answered within the wait
  4  unit index out of range
  5  file error (image, map, status or input file)
  6  resume refused: the map is missing, malformed, or made for another
     unit, range or sector size (or the status file does not match), the
     image file changed, or the unit's disk differs from the image (also
     after the unit fell silent mid-read and came back with another disk)
  7  verify, --verify: the unit's data differ from the image or from
     what was written
  8  timeout: no data and no end for --timeout seconds (cancelled)
  9  interrupted by SIGINT/SIGTERM (cancelled, state saved)
 10  the library's link did not open, or a request could not be sent
 11  incomplete: sectors of the range never arrived (the reason says why)
 12  the disk that holds the image is full (map and record saved), or has
     too little room to start
 13  complete with bad sectors: every sector arrived, some with a non-zero
     status byte (marked '-' in the map); verify: equal but for bad sectors
)";

}  // namespace

// The pointer refers to a zero-terminated array with static storage: it stays valid for the whole
// run and must not be freed. The array itself is local to this source file, so other code reaches
// the text through this call.
const char* help_text() { return kHelp; }

}  // namespace zavimage
