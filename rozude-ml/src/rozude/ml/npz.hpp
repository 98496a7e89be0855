// NPZ weight archives: a ZIP of NPY arrays as numpy.savez and savez_compressed write them. The
// archive is opened after a size cap on the path, members are found by the two-name lookup
// (key.npy, then key) and read as float64 arrays or as a non-negative integer scalar.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/ml/npz_failure.hpp"
#include "rozude/ml/npz_zip.hpp"

namespace rozude::ml {

// The largest archive file accepted, judged on the size the file system reports.
inline constexpr std::uint64_t MAX_NPZ_BYTES = 10485760;

// `text` with its first two "{}" places filled by `first` and `second`.
std::string fill_template(std::string_view text, std::string_view first, std::string_view second);

class NpzArchive {
public:
    explicit NpzArchive(ZipArchive zip) : zip_(std::move(zip)) {}

    // The member of `key` as a float64 array of exactly `ndim` dimensions: "key.npy" (or
    // "key.npy.npy" where no "key.npy" exists) first; if that fails for any reason, "key" (or
    // "key.npy" where no "key" exists), whose failure is the one reported.
    NpzResult<NdArray<double>> read_float_array(std::string_view key, std::size_t ndim,
                                                Interrupt& stop = Interrupt::never());

    // The same read, its failure a ConfigError `family_text` with the bare key and the
    // archive-level text in its two places.
    Result<NdArray<double>> read_array(std::string_view family_text, std::string_view key,
                                       std::size_t ndim, Interrupt& stop = Interrupt::never());

    // The first element of a one-dimensional int64, int32 or float64 member (tried in that
    // order), made non-negative: ints below 1 give 0; a float is raised to 0 (NaN gives 0) and
    // truncated with saturation at 2^64 - 1. ConfigError "Failed to read scalar key '{}' from NPZ"
    // when no type reads with at least one element.
    Result<std::uint64_t> read_scalar_key(std::string_view key,
                                          Interrupt& stop = Interrupt::never());

private:
    template <class T>
    NpzResult<NdArray<T>> read_key(std::string_view key, std::size_t ndim, Interrupt& stop);
    template <class T>
    NpzResult<std::optional<std::uint64_t>> read_scalar_as(std::string_view key, Interrupt& stop);
    template <class T>
    NpzResult<NdArray<T>> read_member(const std::string& name, std::size_t ndim, Interrupt& stop);

    ZipArchive zip_;
};

// Opens the archive at `path` (read in place): its metadata (Io error), the size cap (ConfigError
// "NPZ archive exceeds 10485760 byte limit: <path>"), the open (Io error), then the central
// directory, whose failure is a ConfigError of `open_failure_text` with the path (quoted up to
// kQuotedPathBytes) and "zip file error: ...". Only regular files are read, and the cap is
// checked again on the open descriptor.
Result<NpzArchive> open_npz_archive(std::string_view path, std::string_view open_failure_text,
                                    Interrupt& stop = Interrupt::never());

}  // namespace rozude::ml
