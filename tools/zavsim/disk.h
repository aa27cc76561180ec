// The disk a simulated unit serves: a raw image file read and written in
// place, or a generated disk whose content follows a fixed pattern, with the
// sectors the host wrote kept in memory on top of it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zavsim {

// One splitmix64 output step used as a hash of x.
uint64_t SplitMix64(uint64_t x);

// The generated pattern: the 8-byte little-endian word at byte offset o
// (o a multiple of 8) is SplitMix64(o / 8 ^ seed). Fills dst with the bytes
// at [offset, offset + length), any alignment.
void FillPattern(uint64_t seed, uint64_t offset, uint8_t* dst, size_t length);

class Disk {
 public:
  enum class WriteResult { Ok, ReadOnly, IoError };

  Disk() = default;
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;
  Disk(Disk&& other) noexcept;
  Disk& operator=(Disk&& other) noexcept;
  ~Disk();

  static Disk Generated(uint64_t size, uint64_t seed);
  // Opens PATH read-write, or read-only when that is all the file allows.
  // Returns false with a message when the file cannot be opened at all.
  bool OpenImage(const std::string& path, std::string& error);

  uint64_t size() const { return size_; }
  bool read_only() const { return readOnly_; }
  bool is_image() const { return fd_ >= 0; }

  // Reads [offset, offset + length), which the caller keeps within size().
  bool Read(uint64_t offset, uint8_t* dst, size_t length) const;
  WriteResult Write(uint64_t offset, const uint8_t* src, size_t length);
  // Flushes an image to stable storage; a generated disk has nothing to do.
  bool Flush();

 private:
  static constexpr size_t kBlock = 512;
  int fd_ = -1;
  bool readOnly_ = false;
  uint64_t size_ = 0;
  uint64_t seed_ = 0;
  // Written 512-byte blocks of a generated disk, by block index.
  std::map<uint64_t, std::array<uint8_t, kBlock>> overlay_;
};

}  // namespace zavsim
