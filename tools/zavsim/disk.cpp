// Disk content: pattern generation, image file access with pread/pwrite.
#include "disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace zavsim {

// Each step can be undone, so different inputs never give the same word: within one seed, no two
// word positions of the pattern hold equal words.
uint64_t SplitMix64(uint64_t x) {
  uint64_t z = x + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

namespace {

// Whole pattern words [index, index + words) into dst, little-endian.
void FillWords(uint64_t seed, uint64_t index, uint8_t* dst, size_t words) {
  // On a little-endian machine a word already lies in memory in the pattern's byte order and is
  // copied whole; elsewhere its bytes are written lowest first.
  if constexpr (std::endian::native == std::endian::little) {
    for (size_t i = 0; i < words; ++i) {
      const uint64_t word = SplitMix64((index + i) ^ seed);
      std::memcpy(dst + 8 * i, &word, 8);
    }
  } else {
    for (size_t i = 0; i < words; ++i) {
      uint64_t word = SplitMix64((index + i) ^ seed);
      for (int b = 0; b < 8; ++b, word >>= 8) dst[8 * i + b] = static_cast<uint8_t>(word);
    }
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// The same words four at a time in AVX2 registers: generating the pattern
// is most of what a generated disk costs per datagram, and the four-lane
// form computes it in about half the time. The compiler lowers the 64-bit
// multiplies of the vector type to AVX2 instructions.
__attribute__((target("avx2"))) void FillWordsAvx2(uint64_t seed, uint64_t index, uint8_t* dst, size_t words) {
  typedef uint64_t Lanes __attribute__((vector_size(32)));
  // Each lane holds one word index, and adding step moves all four on to the next group. The
  // arithmetic must stay the same as in SplitMix64, or the content would depend on the processor.
  Lanes x = {index, index + 1, index + 2, index + 3};
  const Lanes step = {4, 4, 4, 4};
  size_t i = 0;
  for (; i + 4 <= words; i += 4, x += step) {
    Lanes z = (x ^ seed) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(dst + 8 * i, &z, sizeof z);  // lanes in order: little-endian words
  }
  // The zero to three words left over go through the scalar form.
  FillWords(seed, index + i, dst + 8 * i, words - i);
}

// This runs during static initialisation, so the processor data is set up before it is asked for.
// Both paths give the same bytes, so the choice affects speed only.
const bool kHaveAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#endif

}  // namespace

// Works in three parts: single bytes up to a word boundary, whole words, then the rest. For offset
// 5 and length 14, bytes 5 to 7 come from word 0, bytes 8 to 15 are word 1, and bytes 16 to 18 are
// the low three bytes of word 2.
void FillPattern(uint64_t seed, uint64_t offset, uint8_t* dst, size_t length) {
  size_t done = 0;
  // Leading bytes up to the next word boundary.
  while (done < length && ((offset + done) & 7) != 0) {
    const uint64_t o = offset + done;
    const uint64_t word = SplitMix64((o >> 3) ^ seed);
    dst[done++] = static_cast<uint8_t>(word >> (8 * (o & 7)));
  }
  const uint64_t index = (offset + done) >> 3;
  const size_t words = (length - done) / 8;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (kHaveAvx2) {
    FillWordsAvx2(seed, index, dst + done, words);
  } else {
    FillWords(seed, index, dst + done, words);
  }
#else
  FillWords(seed, index, dst + done, words);
#endif
  done += 8 * words;
  if (done < length) {
    uint64_t word = SplitMix64(((offset + done) >> 3) ^ seed);
    for (; done < length; ++done, word >>= 8) dst[done] = static_cast<uint8_t>(word);
  }
}

// The members' default values apply before the assignment runs, so fd_ is -1 there and nothing is
// closed by mistake.
Disk::Disk(Disk&& other) noexcept { *this = std::move(other); }

Disk& Disk::operator=(Disk&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so that only one Disk ever closes the descriptor.
    fd_ = std::exchange(other.fd_, -1);
    readOnly_ = other.readOnly_;
    size_ = other.size_;
    seed_ = other.seed_;
    overlay_ = std::move(other.overlay_);
  }
  return *this;
}

Disk::~Disk() {
  if (fd_ >= 0) ::close(fd_);
}

Disk Disk::Generated(uint64_t size, uint64_t seed) {
  Disk d;
  d.size_ = size;
  d.seed_ = seed;
  return d;
}

bool Disk::OpenImage(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  bool ro = false;
  // Only a refusal of write access leads to the read-only try; a missing file, for one, fails at
  // once.
  if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ro = true;
  }
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": not a regular file";
    ::close(fd);
    return false;
  }
  // The old image is closed only now that the new one has passed its checks, so a failed call
  // leaves the disk as it was.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  readOnly_ = ro;
  size_ = static_cast<uint64_t>(st.st_size);
  // Blocks written to a generated disk do not carry over to the image.
  overlay_.clear();
  return true;
}

bool Disk::Read(uint64_t offset, uint8_t* dst, size_t length) const {
  if (fd_ >= 0) {
    size_t done = 0;
    while (done < length) {
      // pread may return fewer bytes than asked for, so the loop goes on from where it stopped. It
      // takes its own offset and leaves the descriptor's file position alone.
      const ssize_t n = ::pread(fd_, dst + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // error, or the file shrank under us
      done += static_cast<size_t>(n);
    }
    return true;
  }
  FillPattern(seed_, offset, dst, length);
  if (overlay_.empty()) return true;
  const uint64_t end = offset + length;
  // Starts at the block that holds offset and visits only blocks that were written. For offset 500
  // and length 600, block 0 supplies bytes 500 to 511, block 1 bytes 512 to 1023 and block 2 bytes
  // 1024 to 1099.
  for (auto it = overlay_.lower_bound(offset / kBlock); it != overlay_.end(); ++it) {
    const uint64_t blockStart = it->first * kBlock;
    if (blockStart >= end) break;
    const uint64_t from = std::max(blockStart, offset);
    const uint64_t to = std::min(blockStart + kBlock, end);
    std::memcpy(dst + (from - offset), it->second.data() + (from - blockStart), to - from);
  }
  return true;
}

Disk::WriteResult Disk::Write(uint64_t offset, const uint8_t* src, size_t length) {
  if (fd_ >= 0) {
    if (readOnly_) return WriteResult::ReadOnly;
    size_t done = 0;
    while (done < length) {
      const ssize_t n =
          ::pwrite(fd_, src + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return WriteResult::IoError;
      done += static_cast<size_t>(n);
    }
    return WriteResult::Ok;
  }
  const uint64_t end = offset + length;
  for (uint64_t block = offset / kBlock; block * kBlock < end; ++block) {
    auto [it, inserted] = overlay_.try_emplace(block);
    const uint64_t blockStart = block * kBlock;
    // A block written for the first time is filled with the pattern before the copy, because a
    // write may cover only part of it and Read takes the whole block from the overlay.
    if (inserted) FillPattern(seed_, blockStart, it->second.data(), kBlock);
    const uint64_t from = std::max(blockStart, offset);
    const uint64_t to = std::min(blockStart + kBlock, end);
    std::memcpy(it->second.data() + (from - blockStart), src + (from - offset), to - from);
  }
  return WriteResult::Ok;
}

bool Disk::Flush() {
  // A read-only image has had no writes through this Disk, so it too succeeds without a sync.
  if (fd_ < 0 || readOnly_) return true;
  return ::fdatasync(fd_) == 0;
}

}  // namespace zavsim
