// Opening an NPZ archive (size cap, a regular file only, the ZIP directory) and reading its
// members by key: the two-name lookup, the float64 arrays and the integer scalar.
#include "rozude/ml/npz.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "rozude/base/numeric.hpp"
#include "rozude/base/text.hpp"
#include "rozude/ml/npz_npy.hpp"

namespace rozude::ml {

namespace {

constexpr std::string_view kWhat = "NPZ archive";

}  // namespace

std::string fill_template(std::string_view text, std::string_view first, std::string_view second) {
    std::string out;
    int filled = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (filled < 2 && text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
            out += filled == 0 ? first : second;
            ++filled;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

Result<NpzArchive> open_npz_archive(std::string_view path, std::string_view open_failure_text,
                                    Interrupt& stop) {
    const auto open_failure = [&](const NpzFailure& failure) {
        return config_error(fill_template(open_failure_text, bounded_quote(path, kQuotedPathBytes),
                                          failure.text()));
    };

    // 1. The file, opened under the size cap. Everything after the open is judged on the
    // descriptor: the path may name another file by now.
    auto capped = open_capped(path, MAX_NPZ_BYTES, kWhat);
    if (!capped) return capped.failure();

    // 2. The opened file: a regular file within the cap.
    auto size = regular_file_size(capped->fd.get());
    if (!size) return open_failure(size.error());
    if (*size > MAX_NPZ_BYTES) return size_limit_error(kWhat, MAX_NPZ_BYTES, path);

    // 3. The ZIP central directory.
    auto zip = ZipArchive::read_directory(std::move(capped->fd), *size, stop);
    if (!zip) {
        if (zip.error().kind == NpzFailure::Kind::Interrupted) return interrupted();
        return open_failure(zip.error());
    }
    return NpzArchive(std::move(*zip));
}

// One member read in its two layers: the ZIP container finds it (the exact name, else the name
// with ".npy" appended) and streams its decoded bytes, the NPY reader makes the array of them.
template <class T>
NpzResult<NdArray<T>> NpzArchive::read_member(const std::string& name, std::size_t ndim,
                                              Interrupt& stop) {
    const ZipEntry* entry = zip_.find(name);
    if (entry == nullptr) entry = zip_.find(name + ".npy");
    if (entry == nullptr) return zip_failure("specified file not found in archive");
    auto reader = zip_.open_member(*entry);
    if (!reader) return reader.failure();
    return read_npy<T>(*reader, ndim, stop);
}

template <class T>
NpzResult<NdArray<T>> NpzArchive::read_key(std::string_view key, std::size_t ndim,
                                           Interrupt& stop) {
    const std::string bare(key);
    auto first = read_member<T>(bare + ".npy", ndim, stop);
    if (first || first.error().kind == NpzFailure::Kind::Interrupted) return first;
    return read_member<T>(bare, ndim, stop);
}

NpzResult<NdArray<double>> NpzArchive::read_float_array(std::string_view key, std::size_t ndim,
                                                        Interrupt& stop) {
    return read_key<double>(key, ndim, stop);
}

Result<NdArray<double>> NpzArchive::read_array(std::string_view family_text, std::string_view key,
                                               std::size_t ndim, Interrupt& stop) {
    auto array = read_key<double>(key, ndim, stop);
    if (array) return std::move(*array);
    if (array.error().kind == NpzFailure::Kind::Interrupted) return interrupted();
    return config_error(fill_template(family_text, key, array.error().text()));
}

// One element type's attempt at a scalar: the count, nothing (go on to the next type: the read
// failed or the array is empty), or a stop.
template <class T>
NpzResult<std::optional<std::uint64_t>> NpzArchive::read_scalar_as(std::string_view key,
                                                                   Interrupt& stop) {
    auto array = read_key<T>(key, 1, stop);
    if (!array) {
        if (array.error().kind == NpzFailure::Kind::Interrupted) return array.failure();
        return std::optional<std::uint64_t>{};
    }
    if (array->data.empty()) return std::optional<std::uint64_t>{};
    const T first = array->data[0];
    if constexpr (std::is_floating_point_v<T>)
        return std::optional<std::uint64_t>{sat_u64(first)};
    else
        return std::optional<std::uint64_t>{first > 0 ? static_cast<std::uint64_t>(first) : 0};
}

Result<std::uint64_t> NpzArchive::read_scalar_key(std::string_view key, Interrupt& stop) {
    for (auto attempt :
         {&NpzArchive::read_scalar_as<std::int64_t>, &NpzArchive::read_scalar_as<std::int32_t>,
          &NpzArchive::read_scalar_as<double>}) {
        auto count = (this->*attempt)(key, stop);
        if (!count) return interrupted();
        if (*count) return **count;
    }
    return config_error("Failed to read scalar key '" + std::string(key) + "' from NPZ");
}

}  // namespace rozude::ml
