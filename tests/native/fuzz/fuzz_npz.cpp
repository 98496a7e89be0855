// libFuzzer target of the NPZ weight archives as the two surrogates' from_npz read them: the bytes
// are the archive file, loaded as neural-transport weights and as Fourier-neural-operator weights
// through the loaders' real entries (size cap, ZIP directory, stored and deflated members, CRC-32,
// NPY headers and data, the two-name lookup, the scalars, the shape checks). Every load ends in
// weights of the shapes the network needs or in a configuration error of the loader's wording,
// never in a crash, a hang, an out-of-range access or memory out of proportion to the archive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <variant>

#include "contract.hpp"
#include "rozude/ml/fno_archive.hpp"
#include "rozude/ml/neural_transport_archive.hpp"

using rozude_fuzz::require;

namespace {

// The archive lives in a memory file, rewritten for every input and opened by its path like any
// file the user names.
class MemoryFile {
public:
    MemoryFile() : fd_(::memfd_create("fuzz_npz", 0)) {
        require(fd_ >= 0, "a memory file for the archive");
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    void hold(const std::uint8_t* data, std::size_t size) {
        require(::ftruncate(fd_, 0) == 0, "the memory file empties");
        std::size_t written = 0;
        while (written < size) {
            const ::ssize_t n =
                ::pwrite(fd_, data + written, size - written, static_cast<off_t>(written));
            require(n > 0, "the archive is written");
            written += static_cast<std::size_t>(n);
        }
    }
    const std::string& path() const { return path_; }

private:
    int fd_;
    std::string path_;
};

// The NPZ-level texts that follow a loader's template: the container's and the array's forms.
bool npz_text(std::string_view text) {
    if (text.starts_with("zip file error: ")) {
        text.remove_prefix(16);
        return rozude_fuzz::starts_with_any(text,
                                            {"invalid Zip archive: ", "unsupported Zip archive: ",
                                             "i/o error: ", "specified file not found in archive"});
    }
    if (text.starts_with("error reading npy file in npz archive: ")) {
        text.remove_prefix(39);
        return text.starts_with("I/O error: ") ||
               rozude_fuzz::starts_with_any(text, rozude_fuzz::kNpyForms);
    }
    return false;
}

// A failure "<head><npz text>", or "<head><key><tail><npz text>" where `tail` is given.
bool read_failure(std::string_view message, std::string_view head, std::string_view tail) {
    if (!message.starts_with(head)) return false;
    message.remove_prefix(head.size());
    if (tail.empty()) return npz_text(message);
    const std::size_t end = message.find(tail);
    if (end == std::string_view::npos || end == 0) return false;
    return npz_text(message.substr(end + tail.size()));
}

std::string_view config_message(const rozude::RozudeError& error) {
    const auto* config = std::get_if<rozude::ConfigError>(&error.variant());
    require(config != nullptr, "an archive fails with a configuration error", error.message());
    rozude_fuzz::require_message(config->message);
    return config->message;
}

void load_neural_transport(const std::string& path) {
    auto weights = rozude::ml::load_neural_transport_npz(path);
    if (weights) {
        require(weights->w1.size() == 10 * 64 && weights->b1.size() == 64 &&
                    weights->w2.size() == 64 * 32 && weights->b2.size() == 32 &&
                    weights->w3.size() == 32 * 3 && weights->b3.size() == 3 &&
                    weights->input_mean.size() == 10 && weights->input_std.size() == 10 &&
                    weights->output_scale.size() == 3,
                "loaded weights have the network's shapes");
        return;
    }
    const std::string_view message = config_message(weights.error());
    const bool known =
        read_failure(message, "Failed to open npz '" + path + "': ", "") ||
        read_failure(message, "Failed to read ", " from npz: ") ||
        rozude_fuzz::starts_with_any(
            message, {"Invalid w1 shape (", "Invalid b1 length ", "Invalid w2 shape (",
                      "Invalid b2 length ", "Invalid w3 shape (", "Invalid b3 length ",
                      "Invalid input normalization lengths mean=", "Invalid output_scale length "});
    require(known, "a neural-transport failure has one of the loader's forms", message);
}

void load_fno(const std::string& path) {
    auto weights = rozude::ml::load_fno_npz(path);
    if (weights) {
        const std::uint64_t w = weights->width;
        const std::uint64_t m = weights->modes;
        require(weights->lift_w.size() == w && weights->lift_b.size() == w &&
                    weights->project_w.size() == w && weights->layers.size() == weights->n_layers,
                "loaded weights have the widths the scalars give");
        for (const auto& layer : weights->layers)
            require(layer.wr.size() == w * m * m && layer.wi.size() == w * m * m &&
                        layer.skip_w.size() == w * w && layer.skip_b.size() == w,
                    "every loaded layer has the shapes the scalars give");
        return;
    }
    const std::string_view message = config_message(weights.error());
    const bool known =
        read_failure(message, "Failed to open FNO weight archive '" + path + "': ", "") ||
        read_failure(message, "Failed to read key '", "' from NPZ: ") ||
        rozude_fuzz::starts_with_any(
            message, {"Failed to read scalar key 'modes' from NPZ",
                      "Failed to read scalar key 'width' from NPZ",
                      "Failed to read scalar key 'n_layers' from NPZ", "project_b array is empty",
                      "Invalid lift shapes lift_w=", "Invalid project_w length ", "Layer "});
    require(known, "an FNO failure has one of the loader's forms", message);
}

// The lowest free descriptor: the same after a load as before it, since the loader closes the
// archive's file on every path (a descriptor left open would take that number).
int lowest_free_descriptor() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    require(fd >= 0, "/dev/null opens");
    ::close(fd);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static MemoryFile file;
    file.hold(data, size);
    const int free_before = lowest_free_descriptor();
    load_neural_transport(file.path());
    require(lowest_free_descriptor() == free_before, "the neural-transport loader closes the file");
    load_fno(file.path());
    require(lowest_free_descriptor() == free_before, "the FNO loader closes the file");
    return 0;
}
