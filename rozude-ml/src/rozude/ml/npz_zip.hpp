// The ZIP container of an NPZ archive: the central directory read through an open file, and
// members streamed from it (stored or raw deflate through zlib, CRC-32 checked at the end).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rozude/base/file.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/ml/npz_failure.hpp"

namespace rozude::ml {

// Bytes that the members of one archive may decode to, all members together. A 10 MiB archive can
// honestly hold gigabytes of deflated zeros; the weights of the two surrogates need a few
// megabytes, so anything past this is refused as a damaged archive rather than allocated. A member
// counts once, however often it is read: the two-name lookup reads a failing member a second time,
// which must meet the same failure rather than the budget spent by the first reading.
inline constexpr std::uint64_t MAX_NPZ_DECODED_BYTES = std::uint64_t{1} << 30;

// One central-directory record, with sizes and offset taken from the ZIP64 extra field where the
// 32-bit fields hold 0xFFFFFFFF.
struct ZipEntry {
    std::string name;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
};

// Where member bytes are read from, so that the NPY decoder knows nothing of ZIP.
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to n bytes into dst; 0 only at the end of the member.
    virtual NpzResult<std::size_t> read(char* dst, std::size_t n) = 0;
};

class ZipArchive;

// The decoded bytes of one member. Never yields more than the member's declared size (more is a
// damaged archive); at its end the size and the CRC-32 are checked before 0 is returned.
class ZipMemberReader final : public ByteReader {
public:
    ZipMemberReader(ZipMemberReader&&) noexcept;
    ZipMemberReader& operator=(ZipMemberReader&&) = delete;
    ~ZipMemberReader() override;
    NpzResult<std::size_t> read(char* dst, std::size_t n) override;

private:
    friend class ZipArchive;
    struct Inflater;
    ZipMemberReader(ZipArchive& archive, const ZipEntry& entry, std::uint64_t data_offset);
    NpzResult<std::size_t> read_stored(char* dst, std::size_t n);
    NpzResult<std::size_t> read_deflated(char* dst, std::size_t n);
    NpzResult<std::size_t> finish();
    NpzResult<bool> refill_input();

    ZipArchive* archive_;
    const ZipEntry* entry_;
    std::uint64_t data_offset_;
    std::uint64_t consumed_ = 0;  // compressed bytes taken from the file
    std::uint64_t produced_ = 0;  // decoded bytes handed out
    std::uint32_t crc_ = 0;
    bool ended_ = false;  // the deflate stream reached its end marker
    bool done_ = false;   // the end was checked and reported
    std::unique_ptr<Inflater> inflater_;
};

class ZipArchive {
public:
    // Reads the central directory of `file` (of `file_size` bytes, already checked against the
    // size cap) by positioned reads; a failure is a Zip failure.
    static NpzResult<ZipArchive> read_directory(FileDescriptor file, std::uint64_t file_size,
                                                Interrupt& stop);

    // The member of exactly this name (byte for byte), or null.
    const ZipEntry* find(std::string_view name) const;

    // A reader of the member's decoded bytes: refuses encrypted members, methods other than
    // stored and deflate, damaged local headers and a member whose declared size would take the
    // archive's decoded total past its budget (the bytes that earlier reads of this member
    // decoded already counted).
    NpzResult<ZipMemberReader> open_member(const ZipEntry& entry);

    std::size_t size() const { return entries_.size(); }
    const ZipEntry& entry(std::size_t i) const { return entries_[i]; }

private:
    friend class ZipMemberReader;
    ZipArchive(FileDescriptor file, std::uint64_t file_size)
        : file_(std::move(file)), file_size_(file_size) {}

    FileDescriptor file_;
    std::uint64_t file_size_ = 0;
    std::uint64_t decoded_bytes_ = 0;  // every member read so far, counted as decoded
    std::vector<ZipEntry> entries_;
    std::vector<std::uint64_t> counted_;  // per entry: the most bytes one read of it decoded
    std::unordered_map<std::string, std::size_t> by_name_;  // first record of each name
};

// The size of the open archive file `fd` from its metadata; only a regular file is read as an
// archive ("invalid Zip archive: not a regular file"), and a failed look is a Zip "i/o error".
NpzResult<std::uint64_t> regular_file_size(int fd);

// Reads up to n bytes at `offset`, retrying interrupted and short reads; the count read, fewer
// than n only at the end of the file, or the errno of a failed read.
Expected<std::size_t, int> read_file_at(int fd, std::uint64_t offset, char* dst, std::size_t n);

}  // namespace rozude::ml
