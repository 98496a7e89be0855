// Central-directory reading and member streaming of the ZIP container (APPNOTE 6.3: end of
// central directory, its ZIP64 form, central and local file headers, the ZIP64 extra field).
#include "rozude/ml/npz_zip.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "rozude/base/error.hpp"

namespace rozude::ml {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// Fixed lengths in bytes of each record's leading part; names, extra fields and comments follow
// these and are counted separately.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The end record's comment length is a 16-bit field, so the record starts within the last 22 +
// 65535 bytes of the file; that is as far back as the search goes.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kStored = 0;
constexpr std::uint16_t kDeflated = 8;
// At most this many compressed bytes are read from the file per refill of the inflater.
constexpr std::size_t kInputChunk = 64 * 1024;

// ZIP integers are little-endian; building them byte by byte gives the same value on any host.
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
// A byte pointer `at` bytes into a block; callers check that the bytes they then read lie inside
// it.
const unsigned char* bytes(const std::vector<char>& v, std::size_t at = 0) {
    return reinterpret_cast<const unsigned char*>(v.data()) + at;
}

std::string os_text(int code) { return IoError{code, {}}.text(); }

// The ZIP layer's I/O failure: "i/o error: <description>".
Unexpected<NpzFailure> zip_io(int code) { return zip_failure("i/o error: " + os_text(code)); }

// Reads exactly n bytes at `offset` of the archive; the end of the file there is damage.
NpzResult<std::vector<char>> read_block(int fd, std::uint64_t offset, std::size_t n,
                                        const char* what) {
    // A short read can only mean the end of the file, so it is reported as damage named by `what`,
    // while a real OS error goes through zip_io.
    std::vector<char> block(n);
    auto got = read_file_at(fd, offset, block.data(), n);
    if (!got) return zip_io(got.error());
    if (*got != n) return zip_invalid(std::string(what) + " runs past the end of the file");
    return block;
}

// Where the directory lies and how many records it holds, from the end records.
struct DirectoryPlace {
    // The central directory's start offset and byte size in the file, and its total record count.
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
};

// Sizes and offset of a record whose 32-bit fields hold 0xFFFFFFFF come from the ZIP64 extra
// field, in the order uncompressed, compressed, offset, each present only where needed.
NpzResult<bool> apply_zip64_extra(ZipEntry& entry, const unsigned char* extra, std::size_t length,
                                  bool want_uncompressed, bool want_compressed, bool want_offset) {
    // The extra area is a run of blocks, each a 16-bit id, a 16-bit data size and the data. The
    // walk stops at the first ZIP64 block. For example, when only the offset is wanted, it is the
    // first 8 bytes of that block's data.
    std::size_t at = 0;
    while (at + 4 <= length) {
        const std::uint16_t id = le16(extra + at);
        const std::uint16_t size = le16(extra + at + 2);
        at += 4;
        // A block whose declared size overruns the area is refused before any of its data is read.
        if (size > length - at) return zip_invalid("extra field runs past its record");
        if (id == kZip64ExtraId) {
            std::size_t field = 0;
            auto take = [&](std::uint64_t& out) -> bool {
                // Each wanted value needs 8 more bytes inside this block's own data, not just
                // inside the whole area.
                if (field + 8 > size) return false;
                out = le64(extra + at + field);
                field += 8;
                return true;
            };
            if ((want_uncompressed && !take(entry.uncompressed_size)) ||
                (want_compressed && !take(entry.compressed_size)) ||
                (want_offset && !take(entry.local_header_offset)))
                return zip_invalid("ZIP64 extra field too short");
            return true;
        }
        at += size;
    }
    if (want_uncompressed || want_compressed || want_offset)
        return zip_invalid("ZIP64 extra field missing");
    return true;
}

NpzResult<DirectoryPlace> locate_directory(int fd, std::uint64_t file_size) {
    if (file_size < kEndSize) return zip_invalid("could not find central directory end");
    // Example: a 100-byte file gives a tail of all 100 bytes; a 1 MiB file gives its last 65557
    // bytes.
    const std::size_t tail_size =
        static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize));
    const std::uint64_t tail_start = file_size - tail_size;
    auto tail = read_block(fd, tail_start, tail_size, "central directory end");
    if (!tail) return tail.failure();

    // The last end record whose fixed part fits in the file.
    std::size_t end_at = tail_size - kEndSize + 1;
    // The decrement comes first, so the first position tried is tail_size - 22, the last one where
    // a 22-byte record fits. Example: a tail of exactly 22 bytes tries position 0 only.
    do {
        --end_at;
        if (le32(bytes(*tail, end_at)) == kEndSig) break;
    } while (end_at > 0);
    // The loop can also stop at position 0 without a match, so the signature is checked once more.
    if (le32(bytes(*tail, end_at)) != kEndSig)
        return zip_invalid("could not find central directory end");
    const unsigned char* end = bytes(*tail, end_at);
    const std::uint64_t end_pos = tail_start + end_at;

    DirectoryPlace place;
    // End-record layout: this disk at 4, the directory's disk at 6, records on this disk at 8,
    // total records at 10, directory size at 12, directory offset at 16.
    std::uint32_t disk = le16(end + 4);
    std::uint32_t directory_disk = le16(end + 6);
    std::uint64_t count_here = le16(end + 8);
    place.count = le16(end + 10);
    place.size = le32(end + 12);
    place.offset = le32(end + 16);
    // The directory must end at or before this position: the end record here, or the ZIP64 end
    // record if one is found.
    std::uint64_t directory_end = end_pos;

    // A ZIP64 locator right before the end record points at the ZIP64 end record, which holds
    // the full-width counts, size and offset.
    if (end_pos >= kZip64LocatorSize) {
        // The locator is only looked for at the 20 bytes right before the end record.
        auto locator =
            read_block(fd, end_pos - kZip64LocatorSize, kZip64LocatorSize, "ZIP64 end locator");
        if (!locator) return locator.failure();
        if (le32(bytes(*locator)) == kZip64LocatorSig) {
            // The locator holds the ZIP64 end record's offset at 8 and the total number of disks
            // at 16.
            const std::uint64_t record_at = le64(bytes(*locator, 8));
            if (le32(bytes(*locator, 16)) > 1)
                return zip_unsupported("multi-disk archives are not supported");
            // The record must lie inside the file and end before the locator. The first test rules
            // out record_at beyond the file, which keeps the later sums in range.
            if (record_at > file_size || file_size - record_at < kZip64EndSize ||
                record_at + kZip64EndSize > end_pos - kZip64LocatorSize)
                return zip_invalid("ZIP64 end record out of place");
            auto record = read_block(fd, record_at, kZip64EndSize, "ZIP64 end record");
            if (!record) return record.failure();
            const unsigned char* r = bytes(*record);
            if (le32(r) != kZip64EndSig) return zip_invalid("ZIP64 end record signature");
            // ZIP64 end-record layout: disks at 16 and 20, counts at 24 and 32, directory size at
            // 40, offset at 48. Each replaces the narrower value from the plain end record.
            disk = le32(r + 16);
            directory_disk = le32(r + 20);
            count_here = le64(r + 24);
            place.count = le64(r + 32);
            place.size = le64(r + 40);
            place.offset = le64(r + 48);
            directory_end = record_at;
        }
    }
    // Only a single-disk archive passes: both disk numbers must be zero and every record must be
    // on this disk.
    if (disk != 0 || directory_disk != 0 || count_here != place.count)
        return zip_unsupported("multi-disk archives are not supported");
    // Written as a subtraction so that offset plus size cannot wrap.
    if (place.offset > directory_end || place.size > directory_end - place.offset)
        return zip_invalid("central directory out of place");
    // Each record takes at least 46 bytes, so the count is bounded by the size. Example: a
    // 460-byte directory can hold at most 10 records. This bounds the reserve in read_directory.
    if (place.count > place.size / kCentralHeaderSize)
        return zip_invalid("central directory holds fewer records than announced");
    return place;
}

// Reads one central header at `at` and moves `at` past its name, extra field and comment. `at` is
// never more than the directory size, so the subtractions below do not wrap.
NpzResult<ZipEntry> parse_record(const std::vector<char>& directory, std::size_t& at) {
    if (directory.size() - at < kCentralHeaderSize)
        return zip_invalid("central directory record runs past the directory");
    const unsigned char* r = bytes(directory, at);
    if (le32(r) != kCentralHeaderSig) return zip_invalid("central directory record signature");
    ZipEntry entry;
    // Central-header layout: flags at 8, method at 10, CRC at 16, sizes at 20 and 24, name, extra
    // and comment lengths at 28, 30 and 32, local header offset at 42.
    entry.flags = le16(r + 8);
    entry.method = le16(r + 10);
    entry.crc32 = le32(r + 16);
    const std::uint32_t compressed = le32(r + 20);
    const std::uint32_t uncompressed = le32(r + 24);
    const std::size_t name_length = le16(r + 28);
    const std::size_t extra_length = le16(r + 30);
    const std::size_t comment_length = le16(r + 32);
    const std::uint32_t offset = le32(r + 42);
    const std::size_t variable = name_length + extra_length + comment_length;
    // The three lengths come from 16-bit fields, so their sum cannot overflow; the directory's
    // remaining bytes must hold them all.
    if (directory.size() - at - kCentralHeaderSize < variable)
        return zip_invalid("central directory record runs past the directory");
    entry.name.assign(reinterpret_cast<const char*>(r + kCentralHeaderSize), name_length);
    entry.compressed_size = compressed;
    entry.uncompressed_size = uncompressed;
    entry.local_header_offset = offset;
    // A 32-bit field of all ones means the real value is in the ZIP64 extra field.
    constexpr std::uint32_t kWide = 0xFFFFFFFF;
    auto widened = apply_zip64_extra(entry, r + kCentralHeaderSize + name_length, extra_length,
                                     uncompressed == kWide, compressed == kWide, offset == kWide);
    if (!widened) return widened.failure();
    at += kCentralHeaderSize + variable;
    return entry;
}

}  // namespace

// ---- file --------------------------------------------------------------------------------------

NpzResult<std::uint64_t> regular_file_size(int fd) {
    // The size comes from fstat; anything other than a regular file, such as a pipe or a
    // directory, is refused.
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) return zip_io(errno);
    if (!S_ISREG(opened.st_mode)) return zip_invalid("not a regular file");
    return static_cast<std::uint64_t>(opened.st_size);
}

// Loops over pread until n bytes are in; it returns fewer only when the file ends first. The file
// offset is never moved, so reads at different offsets do not disturb each other.
Expected<std::size_t, int> read_file_at(int fd, std::uint64_t offset, char* dst, std::size_t n) {
    std::size_t filled = 0;
    while (filled < n) {
        // An offset past what off_t can hold is refused with EOVERFLOW rather than cast to a
        // negative one.
        if (offset + filled > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
            return unexpected(EOVERFLOW);
        const ::ssize_t got =
            ::pread(fd, dst + filled, n - filled, static_cast<off_t>(offset + filled));
        if (got < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            return unexpected(errno);
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

// ---- directory ---------------------------------------------------------------------------------

NpzResult<ZipArchive> ZipArchive::read_directory(FileDescriptor file, std::uint64_t file_size,
                                                 Interrupt& stop) {
    // The archive takes ownership of the file descriptor first, so it is released on every early
    // return.
    ZipArchive archive(std::move(file), file_size);
    const int fd = archive.file_.get();
    auto place = locate_directory(fd, file_size);
    if (!place) return place.failure();

    // The directory lies inside the file, which is within the size cap, so this block is small.
    auto directory =
        read_block(fd, place->offset, static_cast<std::size_t>(place->size), "central directory");
    if (!directory) return directory.failure();
    // The reserve is bounded by the size-based check in locate_directory.
    archive.entries_.reserve(static_cast<std::size_t>(place->count));
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < place->count; ++i) {
        // The stop is polled once per record, at a cost of 64.
        if (stop.poll(64)) return npz_interrupted();
        auto entry = parse_record(*directory, at);
        if (!entry) return entry.failure();
        archive.entries_.push_back(std::move(*entry));
    }
    // One counter per entry: the bytes of that member decoded so far by any reader, used to charge
    // the decoding budget only once.
    archive.counted_.assign(archive.entries_.size(), 0);
    archive.by_name_.reserve(archive.entries_.size());
    for (std::size_t i = 0; i < archive.entries_.size(); ++i)
        archive.by_name_.emplace(archive.entries_[i].name, i);
    return archive;
}

// The view is copied into a std::string for the lookup; the result is null when no entry has this
// name.
const ZipEntry* ZipArchive::find(std::string_view name) const {
    const auto it = by_name_.find(std::string(name));
    return it == by_name_.end() ? nullptr : &entries_[it->second];
}

NpzResult<ZipMemberReader> ZipArchive::open_member(const ZipEntry& entry) {
    // Bit 0 of the general-purpose flags marks an encrypted member.
    if ((entry.flags & 0x1) != 0) return zip_unsupported("Password required to decrypt file");
    if (entry.method != kStored && entry.method != kDeflated)
        return zip_unsupported("Compression method not supported");
    // Bytes past what earlier reads of this member decoded (never past its declared size).
    const std::uint64_t counted = counted_[static_cast<std::size_t>(&entry - entries_.data())];
    // Only the part of the member not yet charged counts against what is left of the budget.
    // Example: a 100-byte member already read to byte 40 needs 60 more bytes of room. Comparing
    // against MAX minus decoded_bytes_ avoids adding the two.
    if (entry.uncompressed_size - counted > MAX_NPZ_DECODED_BYTES - decoded_bytes_)
        return zip_invalid("members decode to more than " + std::to_string(MAX_NPZ_DECODED_BYTES) +
                           " bytes");
    // A stored member's data is its content, so both sizes must agree; read_stored relies on this
    // when it stops at compressed_size.
    if (entry.method == kStored && entry.compressed_size != entry.uncompressed_size)
        return zip_invalid("stored member with differing sizes");

    if (entry.local_header_offset > file_size_ ||
        file_size_ - entry.local_header_offset < kLocalHeaderSize)
        return zip_invalid("local file header runs past the end of the file");
    auto header =
        read_block(file_.get(), entry.local_header_offset, kLocalHeaderSize, "local file header");
    if (!header) return header.failure();
    if (le32(bytes(*header)) != kLocalHeaderSig) return zip_invalid("local file header signature");
    // The local header's own sizes are ignored: NumPy writes 0xFFFFFFFF there (forced ZIP64)
    // with the real sizes in its extra field; the central directory holds them too.
    const std::uint64_t data_offset = entry.local_header_offset + kLocalHeaderSize +
                                      le16(bytes(*header, 26)) + le16(bytes(*header, 28));
    if (data_offset > file_size_ || entry.compressed_size > file_size_ - data_offset)
        return zip_invalid("member data runs past the end of the file");
    return ZipMemberReader(*this, entry, data_offset);
}

// ---- member ------------------------------------------------------------------------------------

namespace {
// zlib's state (about 7 KiB) and its 32 KiB window come through these hooks from the module's
// counted malloc (zlib itself is a shared library, which the link does not wrap): counted in the
// memory account, and refused there as any block is (inflate then reports Z_MEM_ERROR).
voidpf counted_zalloc(voidpf, uInt items, uInt size) {
    // Multiplying with an overflow check and returning Z_NULL makes zlib report Z_MEM_ERROR rather
    // than receive a block that is too small.
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(items), static_cast<std::size_t>(size),
                               &bytes))
        return Z_NULL;
    return std::malloc(bytes);
}

void counted_zfree(voidpf, voidpf block) { std::free(block); }
}  // namespace

// Holds the zlib stream and its compressed-input buffer. `initialised` makes sure inflateEnd runs
// only on a stream that inflateInit2 set up.
struct ZipMemberReader::Inflater {
    z_stream stream{};
    std::vector<unsigned char> input;
    bool initialised = false;
    ~Inflater() {
        if (initialised) inflateEnd(&stream);
    }
};

ZipMemberReader::ZipMemberReader(ZipArchive& archive, const ZipEntry& entry,
                                 std::uint64_t data_offset)
    : archive_(&archive), entry_(&entry), data_offset_(data_offset) {
    // crc32 called with a null buffer gives the checksum's initial value.
    crc_ = static_cast<std::uint32_t>(::crc32(0L, Z_NULL, 0));
    if (entry.method == kDeflated) {
        inflater_ = std::make_unique<Inflater>();
        inflater_->stream.zalloc = &counted_zalloc;
        inflater_->stream.zfree = &counted_zfree;
        // Raw deflate (negative window bits): ZIP members carry no zlib header.
        const int status = inflateInit2(&inflater_->stream, -MAX_WBITS);
        // zlib fails to initialise here mainly when the allocation is refused, so the failure is
        // thrown as an allocation failure.
        if (status != Z_OK) throw std::bad_alloc();
        inflater_->initialised = true;
    }
}

// The inflater sits behind a pointer, so the z_stream, which zlib's state refers back to, keeps
// its address when the reader is moved.
ZipMemberReader::ZipMemberReader(ZipMemberReader&&) noexcept = default;
ZipMemberReader::~ZipMemberReader() = default;

NpzResult<std::size_t> ZipMemberReader::read(char* dst, std::size_t n) {
    if (done_) return std::size_t{0};
    // A single call never asks zlib or the CRC for more than 32 bits of length.
    n = std::min<std::size_t>(n, std::size_t{1} << 30);
    auto got = entry_->method == kStored ? read_stored(dst, n) : read_deflated(dst, n);
    if (!got) return got;
    // A read that yields no bytes means the member has ended. finish then checks the size and CRC
    // once; after that, done_ makes every later call return 0.
    if (*got == 0) return finish();
    crc_ = static_cast<std::uint32_t>(
        ::crc32(crc_, reinterpret_cast<const Bytef*>(dst), static_cast<uInt>(*got)));
    produced_ += *got;
    // High-water mark of decoded bytes for this member across readers. Example: an earlier reader
    // decoded 1000 bytes; a new reader at 600 adds nothing to decoded_bytes_, and at 1200 it adds
    // 200.
    std::uint64_t& counted =
        archive_->counted_[static_cast<std::size_t>(entry_ - archive_->entries_.data())];
    if (produced_ > counted) {
        archive_->decoded_bytes_ += produced_ - counted;
        counted = produced_;
    }
    return got;
}

NpzResult<std::size_t> ZipMemberReader::read_stored(char* dst, std::size_t n) {
    // Stored data is copied straight from the file, bounded by the member's declared size.
    const std::uint64_t left = entry_->compressed_size - consumed_;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, n));
    if (want == 0) return std::size_t{0};
    auto got = read_file_at(archive_->file_.get(), data_offset_ + consumed_, dst, want);
    if (!got) return npy_failure("I/O error: " + os_text(got.error()));
    // The central directory promised more bytes than the file now holds at this offset.
    if (*got == 0) return npy_failure("I/O error: archive file ended inside a member");
    consumed_ += *got;
    return *got;
}

// Feeds the next chunk of compressed bytes; false when the member's compressed data is used up.
NpzResult<bool> ZipMemberReader::refill_input() {
    const std::uint64_t left = entry_->compressed_size - consumed_;
    if (left == 0) return false;
    auto& input = inflater_->input;
    // The buffer is sized to the smaller of what is left of the member and one chunk, so the read
    // never goes past the member's compressed data.
    input.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kInputChunk)));
    auto got = read_file_at(archive_->file_.get(), data_offset_ + consumed_,
                            reinterpret_cast<char*>(input.data()), input.size());
    if (!got) return npy_failure("I/O error: " + os_text(got.error()));
    if (*got == 0) return npy_failure("I/O error: archive file ended inside a member");
    consumed_ += *got;
    inflater_->stream.next_in = input.data();
    inflater_->stream.avail_in = static_cast<uInt>(*got);
    return true;
}

NpzResult<std::size_t> ZipMemberReader::read_deflated(char* dst, std::size_t n) {
    z_stream& z = inflater_->stream;
    // At the declared size, one more byte of room shows whether the stream would go on.
    char probe = 0;
    const std::uint64_t room = entry_->uncompressed_size - produced_;
    // Once the declared size has been produced, one byte is asked for anyway to find out whether
    // the stream goes on.
    const bool probing = room == 0;
    char* out = probing ? &probe : dst;
    const std::size_t want =
        probing ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(room, n));
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(want);
    // Loops until inflate has written at least one byte or the stream has ended. A call returns as
    // soon as any output exists, not when `want` is full.
    while (!ended_ && z.avail_out == want) {
        if (z.avail_in == 0) {
            auto more = refill_input();
            if (!more) return more.failure();
            // The compressed bytes ran out before the deflate stream reached its end marker.
            if (!*more) return npy_failure("I/O error: deflate stream ends early");
        }
        const int status = inflate(&z, Z_NO_FLUSH);
        if (status == Z_STREAM_END) {
            ended_ = true;
        } else if (status == Z_MEM_ERROR) {
            // A refusal by the counted allocator comes back as Z_MEM_ERROR and is thrown as an
            // allocation failure.
            throw std::bad_alloc();
        } else if (status != Z_OK && status != Z_BUF_ERROR) {
            return npy_failure("I/O error: corrupt deflate stream");
        }
    }
    const std::size_t got = want - z.avail_out;
    if (probing && got > 0) return zip_invalid("member decodes to more than its declared size");
    // Returning 0 at the stream's end leads read to call finish, which also catches a stream that
    // ended short of the declared size.
    return probing ? std::size_t{0} : got;
}

NpzResult<std::size_t> ZipMemberReader::finish() {
    // done_ is set first, so even after a failed check every later read returns 0.
    done_ = true;
    if (produced_ != entry_->uncompressed_size)
        return zip_invalid("member decodes to fewer bytes than its declared size");
    // The CRC covers every byte handed out by read, compared with the one in the central
    // directory.
    if (crc_ != entry_->crc32) return npy_failure("I/O error: invalid checksum");
    return std::size_t{0};
}

}  // namespace rozude::ml
