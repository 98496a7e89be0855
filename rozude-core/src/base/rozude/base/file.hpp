// Opening a file named by a caller, for the readers of the configuration and the weight archives:
// a descriptor that closes itself, and an open that refuses a NUL in the name and a file larger
// than the reader's cap before reading anything, and never waits on a named pipe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "rozude/base/error.hpp"

namespace rozude {

// A file descriptor closed on every path; movable, not copyable.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// A file opened by open_capped, with the size its metadata gave before the open (0 for pipes and
// devices, whose reads the caller bounds itself).
struct CappedFile {
    FileDescriptor fd;
    std::uint64_t size_before_open = 0;
};

// Refuses a name with a NUL byte (it would end the name the system sees early and open another
// file: an Io error "file name contained an unexpected NUL byte"), reads the metadata (its
// failure is the system's Io error), refuses a size above `cap` with the configuration error
// "<what> exceeds <cap> byte limit: <path>", then opens read-only, close-on-exec and
// non-blocking, so that a named pipe without writer cannot stall the open. The path may name
// another file by the time it is opened: what follows judges the descriptor. The caller's path
// is read in place; a name of PATH_MAX bytes or more gets the system's ENAMETOOLONG without
// being copied, as the system would answer it.
Result<CappedFile> open_capped(std::string_view path, std::uint64_t cap, std::string_view what);

// The configuration error of a file above its reader's cap, as open_capped words it (the path
// quoted up to kQuotedPathBytes).
Unexpected<RozudeError> size_limit_error(std::string_view what, std::uint64_t cap,
                                         std::string_view path);

}  // namespace rozude
