// libFuzzer target of the NPY array reader alone: the bytes are one member's decoded stream, read
// as the archive reads it (float64 of one, two and three dimensions; int64 and int32 of one, as
// the scalar read tries them). Every read ends in an array whose elements are the stream's last
// bytes, or in an NPY failure of the reader's own wording; never in a crash, a hang, an
// out-of-range access or memory out of proportion to the stream.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "contract.hpp"
#include "rozude/ml/npz_npy.hpp"

using rozude_fuzz::require;

namespace {

// The stream in pieces: whole, or in short reads of a few bytes (chosen by the input's length),
// so that every way a member's bytes can arrive is met.
class PiecewiseReader final : public rozude::ml::ByteReader {
public:
    PiecewiseReader(std::string_view bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}
    rozude::ml::NpzResult<std::size_t> read(char* dst, std::size_t n) override {
        const std::size_t got = std::min({n, piece_, bytes_.size() - at_});
        std::memcpy(dst, bytes_.data() + at_, got);
        at_ += got;
        return got;
    }

private:
    std::string_view bytes_;
    std::size_t piece_;
    std::size_t at_ = 0;
};

template <class T>
std::vector<T> elements_of(std::string_view raw, bool swapped) {
    std::vector<T> out(raw.size() / sizeof(T));
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char unit[sizeof(T)];
        std::memcpy(unit, raw.data() + i * sizeof(T), sizeof(T));
        if (swapped) std::reverse(unit, unit + sizeof(T));
        std::memcpy(&out[i], unit, sizeof(T));
    }
    return out;
}

template <class T>
std::vector<std::uint64_t> sorted_bits(const std::vector<T>& values) {
    std::vector<std::uint64_t> bits(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint64_t b = 0;
        std::memcpy(&b, &values[i], sizeof(T));
        bits[i] = b;
    }
    std::sort(bits.begin(), bits.end());
    return bits;
}

template <class T>
void read_as(std::string_view bytes, std::size_t piece, std::size_t ndim) {
    PiecewiseReader in(bytes, piece);
    auto array = rozude::ml::read_npy<T>(in, ndim, rozude::Interrupt::never());
    if (!array) {
        const rozude::ml::NpzFailure& failure = array.error();
        require(failure.kind == rozude::ml::NpzFailure::Kind::Npy,
                "a member's stream fails in the NPY layer", failure.detail);
        rozude_fuzz::require_message(failure.detail);
        require(rozude_fuzz::starts_with_any(failure.detail, rozude_fuzz::kNpyForms),
                "the failure has one of the reader's forms", failure.detail);
        return;
    }

    // The array: the dimensionality asked for, as many elements as its shape holds, and those
    // elements the stream's last bytes (the data ends the member), in the member's byte order, in
    // the stream's order for one dimension and some order of it for more.
    require(array->shape.size() == ndim, "the array has the dimensions asked for");
    std::size_t count = 1;
    for (const std::size_t extent : array->shape) count *= extent;
    require(array->data.size() == count, "the array holds what its shape says");
    require(count * sizeof(T) <= bytes.size(), "the elements came from the stream");
    const std::string_view raw = bytes.substr(bytes.size() - count * sizeof(T));
    const bool host_little = std::endian::native == std::endian::little;
    const std::vector<T> little = elements_of<T>(raw, !host_little);
    const std::vector<T> big = elements_of<T>(raw, host_little);
    const auto same_bits = [](const std::vector<T>& a, const std::vector<T>& b) {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
    };
    if (ndim == 1) {
        require(same_bits(array->data, little) || same_bits(array->data, big),
                "a one-dimensional array is the stream's elements in order");
    } else {
        const auto got = sorted_bits(array->data);
        require(got == sorted_bits(little) || got == sorted_bits(big),
                "an array is the stream's elements in some order");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t piece = size % 4 == 0 ? 1 + size / 4 % 13 : bytes.size() + 1;
    read_as<double>(bytes, piece, 1);
    read_as<double>(bytes, piece, 2);
    read_as<double>(bytes, piece, 3);
    read_as<std::int64_t>(bytes, piece, 1);
    read_as<std::int32_t>(bytes, piece, 1);
    return 0;
}
