// The capped, non-blocking open of caller-named files.
#include "rozude/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "rozude/base/text.hpp"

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
                                         std::string_view path) {
    return config_error(std::string(what) + " exceeds " + std::to_string(cap) +
                        " byte limit: " + bounded_quote(path, kQuotedPathBytes));
}

Result<CappedFile> open_capped(std::string_view caller_path, std::uint64_t cap,
                               std::string_view what) {
    if (caller_path.find('\0') != std::string_view::npos)
        return Unexpected<RozudeError>{
            RozudeError(IoError{0, "file name contained an unexpected NUL byte"})};
    // The system refuses a name that does not fit PATH_MAX with its terminator before looking at
    // it; only a name it would read is copied, to be terminated.
    if (caller_path.size() >= PATH_MAX)
        return Unexpected<RozudeError>{RozudeError(IoError{ENAMETOOLONG, {}})};
    const std::string path(caller_path);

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
