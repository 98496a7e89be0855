// The capped, non-blocking open of caller-named files.
#include "rozude/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace rozude {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

Unexpected<RozudeError> size_limit_error(std::string_view what, std::uint64_t cap,
                                         const std::string& path) {
    return config_error(std::string(what) + " exceeds " + std::to_string(cap) +
                        " byte limit: " + path);
}

Result<CappedFile> open_capped(const std::string& path, std::uint64_t cap, std::string_view what) {
    if (path.find('\0') != std::string::npos)
        return Unexpected<RozudeError>{
            RozudeError(IoError{0, "file name contained an unexpected NUL byte"})};

    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return Unexpected<RozudeError>{RozudeError(IoError{errno, {}})};
    const std::uint64_t size = info.st_size > 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
    if (size > cap) return size_limit_error(what, cap, path);

    const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) return Unexpected<RozudeError>{RozudeError(IoError{errno, {}})};
    return CappedFile{FileDescriptor(raw), size};
}

}  // namespace rozude
