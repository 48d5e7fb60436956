#pragma once
// Byte streams, in place of the framework's file and memory streams. Writes are all or nothing from
// the caller's view: Write either writes every byte or throws, and a file stream whose write fails
// leaves the file as it was before that write (no torn page stays behind), so the caller can simply
// write the same bytes again later.
//
// A stream is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hibarune {

class TStream {
 public:
  virtual ~TStream() = default;
  // Writes all `size` bytes at the current position; throws EWriteError otherwise.
  virtual void Write(const void* data, std::size_t size) = 0;
  // Reads up to `size` bytes from the current position; returns how many were read.
  virtual std::size_t Read(void* data, std::size_t size) = 0;
  virtual std::int64_t Size() const = 0;
  virtual std::int64_t Position() const = 0;
  virtual void Seek(std::int64_t position) = 0;
};

// A file created anew (an existing file of that name is emptied), opened for reading and writing and
// held under an exclusive advisory lock (flock) for the stream's life. The lock is taken before the
// file is emptied, so a file that another recorder holds is never touched: creation then fails with
// EFCreateError, as it does for a path that cannot be created at all.
class TFileStream : public TStream {
 public:
  explicit TFileStream(const std::string& fileName);
  ~TFileStream() override;
  void Write(const void* data, std::size_t size) override;
  std::size_t Read(void* data, std::size_t size) override;
  std::int64_t Size() const override;
  std::int64_t Position() const override { return position_; }
  void Seek(std::int64_t position) override { position_ = position; }
  const std::string& FileName() const { return fileName_; }

 private:
  std::string fileName_;
  int fd_;
  std::int64_t position_ = 0;
};

class TMemoryStream : public TStream {
 public:
  void Write(const void* data, std::size_t size) override;
  std::size_t Read(void* data, std::size_t size) override;
  std::int64_t Size() const override { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t Position() const override { return position_; }
  void Seek(std::int64_t position) override { position_ = position; }
  void Clear();
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t position_ = 0;
};

}  // namespace hibarune
