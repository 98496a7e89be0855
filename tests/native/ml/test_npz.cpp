// Native tests of the NPZ weight archives: ZIP containers built here byte by byte (stored and
// deflated members, ZIP64 local headers as NumPy writes them, damaged checksums, sizes and
// headers, decompression bombs), NPY headers and layouts, the lookup and scalar rules, the file
// layer (size cap, pipes, directories), the two loaders, the memory and messages of headers of
// any length, and a deterministic mutation run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "check.hpp"
#include "heap_peak.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/ml/fno_archive.hpp"
#include "rozude/ml/neural_transport_archive.hpp"
#include "rozude/ml/npz.hpp"

using namespace rozude;
using namespace rozude::ml;

namespace {

constexpr std::string_view kOpen = "Failed to open npz '{}': {}";
constexpr std::string_view kRead = "Failed to read {} from npz: {}";

// ---- building archives -------------------------------------------------------------------------

void put16(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string raw_deflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

struct Member {
    std::string name;
    std::string data;
    bool deflate = false;
    bool zip64_local = true;  // sizes 0xFFFFFFFF in the local header, the real ones in its extra
    std::uint16_t flags = 0;
    std::optional<std::uint16_t> method;
    std::optional<std::uint32_t> crc;
    std::optional<std::uint64_t> declared_size;
    bool zip64_central = false;  // sizes and offset in the central record's ZIP64 extra
};

// With `zip64_end`, the counts, size and offset of the directory sit in a ZIP64 end record and
// its locator, the classic end record holding 0xFFFF and 0xFFFFFFFF; `comment` follows the end.
std::string build_zip(const std::vector<Member>& members, bool zip64_end = false,
                      const std::string& comment = "") {
    std::string out, central;
    for (const Member& m : members) {
        const std::string body = m.deflate ? raw_deflate(m.data) : m.data;
        const std::uint16_t method = m.method.value_or(m.deflate ? 8 : 0);
        const std::uint32_t crc = m.crc.value_or(static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()))));
        const std::uint64_t size = m.declared_size.value_or(m.data.size());
        const auto offset = static_cast<std::uint32_t>(out.size());

        put32(out, 0x04034b50);
        put16(out, 45);
        put16(out, m.flags);
        put16(out, method);
        put32(out, 0);
        put32(out, crc);
        put32(out, m.zip64_local ? 0xFFFFFFFF : static_cast<std::uint32_t>(body.size()));
        put32(out, m.zip64_local ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
        put16(out, static_cast<std::uint32_t>(m.name.size()));
        put16(out, m.zip64_local ? 20 : 0);
        out += m.name;
        if (m.zip64_local) {
            put16(out, 1);
            put16(out, 16);
            put64(out, size);
            put64(out, body.size());
        }
        out += body;

        put32(central, 0x02014b50);
        put16(central, 45);
        put16(central, 45);
        put16(central, m.flags);
        put16(central, method);
        put32(central, 0);
        put32(central, crc);
        put32(central, m.zip64_central ? 0xFFFFFFFF : static_cast<std::uint32_t>(body.size()));
        put32(central, m.zip64_central ? 0xFFFFFFFF : static_cast<std::uint32_t>(size));
        put16(central, static_cast<std::uint32_t>(m.name.size()));
        put16(central, m.zip64_central ? 28 : 0);
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, 0);
        put32(central, m.zip64_central ? 0xFFFFFFFF : offset);
        central += m.name;
        if (m.zip64_central) {
            put16(central, 1);
            put16(central, 24);
            put64(central, size);
            put64(central, body.size());
            put64(central, offset);
        }
    }
    const auto central_at = static_cast<std::uint32_t>(out.size());
    out += central;
    if (zip64_end) {
        const std::uint64_t record_at = out.size();
        put32(out, 0x06064b50);
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, members.size());
        put64(out, members.size());
        put64(out, central.size());
        put64(out, central_at);
        put32(out, 0x07064b50);
        put32(out, 0);
        put64(out, record_at);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put32(out, 0);
    put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
    put16(out, zip64_end ? 0xFFFF : static_cast<std::uint32_t>(members.size()));
    put32(out, zip64_end ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64_end ? 0xFFFFFFFF : central_at);
    put16(out, static_cast<std::uint32_t>(comment.size()));
    return out + comment;
}

// An NPY member as numpy.save writes it: the dict literal padded with spaces to 64 bytes.
std::string npy_with_header(std::string dict, const std::string& data, int major = 1) {
    const std::size_t lead = major == 1 ? 10 : 12;
    while ((lead + dict.size() + 1) % 64 != 0) dict += ' ';
    dict += '\n';
    std::string out = "\x93NUMPY";
    out += static_cast<char>(major);
    out += '\0';
    if (major == 1)
        put16(out, static_cast<std::uint32_t>(dict.size()));
    else
        put32(out, static_cast<std::uint32_t>(dict.size()));
    return out + dict + data;
}

std::string npy(const std::string& descr, const std::string& shape, const std::string& data,
                bool fortran = false, int major = 1) {
    return npy_with_header("{'descr': '" + descr + "', 'fortran_order': " +
                               (fortran ? "True" : "False") + ", 'shape': " + shape + ", }",
                           data, major);
}

template <class T>
std::string raw(const std::vector<T>& values, bool big = false) {
    std::string out;
    for (const T v : values) {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        if (big)
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
        out.append(b, sizeof(T));
    }
    return out;
}

std::vector<double> ramp(std::size_t n, double scale = 1.0) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * (static_cast<double>(i) - 0.25);
    return v;
}

std::string f8(const std::string& shape, const std::vector<double>& values) {
    return npy("<f8", shape, raw(values));
}

// The run's own folder inside the system's temporary folder (TMPDIR, else /tmp), removed with
// all it holds at exit, so that parallel runs never share a file name.
class RunFolder {
public:
    RunFolder() {
        std::string pattern = std::filesystem::temp_directory_path() / "rozude_npz_XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
    }
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    ~RunFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    static const std::filesystem::path& path() {
        static const RunFolder folder;
        return folder.path_;
    }

private:
    std::filesystem::path path_;
};

// A temporary file in the run's folder that removes itself.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content) {
        std::string name = RunFolder::path() / "archive_XXXXXX";
        const int fd = ::mkstemp(name.data());
        if (fd < 0) std::abort();
        path = name;
        std::size_t done = 0;
        while (done < content.size()) {
            const ::ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    ~TempFile() { ::unlink(path.c_str()); }
};

template <class T>
std::string error_text(const Result<T>& r) {
    return r ? std::string("(no error)") : r.error().message();
}

// Reads `key` as a float64 array of `ndim` dimensions from an archive of `members`.
Result<NdArray<double>> read_from(const std::vector<Member>& members, const std::string& key,
                                  std::size_t ndim) {
    TempFile file(build_zip(members));
    auto archive = open_npz_archive(file.path, kOpen);
    if (!archive) return archive.failure();
    return archive->read_array(kRead, key, ndim);
}

std::string read_error(const std::vector<Member>& members, const std::string& key,
                       std::size_t ndim) {
    return error_text(read_from(members, key, ndim));
}

// ---- tests -------------------------------------------------------------------------------------

void test_members_and_layouts() {
    const std::vector<double> v = ramp(6, 1.5);
    // Row-major (2, 3) of v; the same logical array in column-major order.
    const std::vector<double> f = {v[0], v[3], v[1], v[4], v[2], v[5]};
    for (const bool deflate : {false, true})
        for (const bool zip64 : {false, true})
            for (const bool big : {false, true})
                for (const bool fortran : {false, true})
                    for (const int major : {1, 2, 3}) {
                        Member m{"a.npy", npy(big ? ">f8" : "<f8", "(2, 3)",
                                              raw(fortran ? f : v, big), fortran, major)};
                        m.deflate = deflate;
                        m.zip64_local = zip64;
                        auto a = read_from({m}, "a", 2);
                        CHECK(a && a->shape == (std::vector<std::size_t>{2, 3}) && a->data == v);
                    }
    // A (2, 2, 3) column-major member: element [i][j][k] at i + 2 * (j + 2 * k).
    std::vector<double> cube(12), column(12);
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j)
            for (std::size_t k = 0; k < 3; ++k) {
                const double value = static_cast<double>(100 * i + 10 * j + k);
                cube[(i * 2 + j) * 3 + k] = value;
                column[i + 2 * (j + 2 * k)] = value;
            }
    auto c = read_from({{"c.npy", npy("<f8", "(2, 2, 3)", raw(column), true)}}, "c", 3);
    CHECK(c && c->data == cube);
    // Sizes and offset from the central record's ZIP64 extra field.
    Member wide{"w.npy", f8("(3,)", ramp(3))};
    wide.zip64_central = true;
    CHECK(read_from({{"x.npy", f8("(1,)", {1.0})}, wide}, "w", 1).value().data == ramp(3));
    // A ZIP64 end record with its locator, and an archive comment after the end record.
    for (const bool zip64_end : {false, true}) {
        TempFile file(build_zip({{"z.npy", f8("(2,)", ramp(2))}}, zip64_end, "comment"));
        auto archive = open_npz_archive(file.path, kOpen);
        CHECK(archive && archive->read_array(kRead, "z", 1).value().data == ramp(2));
    }
    // Empty axes are arrays too.
    auto empty = read_from({{"e.npy", f8("(0, 4)", {})}}, "e", 2);
    CHECK(empty && empty->data.empty() && empty->shape[1] == 4);
    // Header literal variants: double quotes, key order, no trailing comma, "(3)" is not a tuple.
    CHECK(read_from({{"h.npy", npy_with_header("{\"shape\": (2,), \"fortran_order\": False, "
                                               "\"descr\": \"<f8\"}",
                                               raw(ramp(2)))}},
                    "h", 1)
              .has_value());
}

void test_lookup_order() {
    const std::string f4 = npy("<f4", "(2,)", raw(std::vector<float>{1.0f, 2.0f}));
    // k.npy refused (float32), k read; the failure of k.npy is never shown.
    auto a = read_from({{"k.npy", f4}, {"k", f8("(1,)", {7.0})}}, "k", 1);
    CHECK(a && a->data == std::vector<double>{7.0});
    // k.npy.npy stands in for a missing k.npy; a bare k for a missing k.npy.
    CHECK(read_from({{"k.npy.npy", f8("(1,)", {3.0})}, {"k", f8("(1,)", {4.0})}}, "k", 1)
              .value()
              .data[0] == 3.0);
    CHECK(read_from({{"k", f8("(1,)", {4.0})}}, "k", 1).value().data[0] == 4.0);
    // k.npy that fails to read is reported with its own failure (reached again through k).
    CHECK_TEXT(read_error({{"k.npy", f4}}, "k", 1),
               "Configuration error: Failed to read k from npz: error reading npy file in npz "
               "archive: incorrect descriptor ('<f4') for this type");
    // Names are exact: no case folding, no directory stripped.
    for (const char* name : {"K.npy", "dir/k.npy", "k.NPY"})
        CHECK_TEXT(read_error({{name, f8("(1,)", {1.0})}}, "k", 1),
                   "Configuration error: Failed to read k from npz: zip file error: specified "
                   "file not found in archive");
}

void test_npy_texts() {
    const std::string pre =
        "Configuration error: Failed to read a from npz: error reading npy file in npz archive: ";
    struct Case {
        std::string member;
        std::size_t ndim;
        std::string text;
    };
    const std::vector<Case> cases = {
        {npy(">i8", "(1,)", raw(std::vector<std::int64_t>{1})), 1,
         "incorrect descriptor ('>i8') for this type"},
        {npy_with_header("{'descr': [('x', '<f8')], 'fortran_order': False, 'shape': (1,), }",
                         raw(ramp(1))),
         1, "incorrect descriptor ([('x', '<f8')]) for this type"},
        {f8("(64, 1)", ramp(64)), 1, "ndim 2 not equal to the expected ndim 1"},
        {f8("()", ramp(1)), 1, "ndim 0 not equal to the expected ndim 1"},
        {f8("(3,)", ramp(2)), 1, "reached EOF before reading all data"},
        {f8("(2,)", ramp(3)), 1, "file had 8 extra bytes before EOF"},
        {f8("(2,)", ramp(2)) + "xyz", 1, "file had 3 extra bytes before EOF"},
        {f8("(4294967296, 4294967296)", {}), 2, "overflow computing length from shape"},
        {f8("(1152921504606846976,)", {}), 1, "overflow computing length from shape"},
        // A header that declares far more than the member holds: refused without the storage.
        {f8("(1000000000000,)", ramp(4)), 1, "reached EOF before reading all data"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': False, }", ""), 1,
         "error parsing header: missing key 'shape'"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), 'x': 1}",
                         raw(ramp(1))),
         1, "error parsing header: unexpected key 'x'"},
        // Bytes beyond ASCII are escaped, so the text stays valid UTF-8.
        {npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), 'k\xe9\x83': 1}",
                         raw(ramp(1))),
         1, "error parsing header: unexpected key 'k\\xe9\\x83'"},
        {npy_with_header("{'descr': '\xc3\xa9', 'fortran_order': False, 'shape': (1,)}",
                         raw(ramp(1))),
         1, "incorrect descriptor ('\\xc3\\xa9') for this type"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': 0, 'shape': (1,)}", raw(ramp(1))), 1,
         "error parsing header: fortran_order must be True or False"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': (-1,)}", ""), 1,
         "error parsing header: negative extent in shape"},
        {npy_with_header("{'descr': '<f8', 'fortran_order': False, 'shape': 3}", ""), 1,
         "error parsing header: shape must be a tuple"},
        {npy_with_header(std::string(40, '(') + "1" + std::string(40, ')'), ""), 1,
         "error parsing header: literal nested too deeply"},
        {"\x93NUMPY\x04", 1, "error parsing header: start does not match the NPY magic string"},
        {std::string("\x93NUMPY\x04\x00\x00\x00", 10), 1,
         "error parsing header: unsupported version 4.0"},
        {"PK not an npy file", 1,
         "error parsing header: start does not match the NPY magic string"},
    };
    for (const Case& c : cases)
        CHECK_TEXT(read_error({{"a.npy", c.member}}, "a", c.ndim), pre + c.text);
    // A header without its newline.
    std::string no_newline = f8("(1,)", ramp(1));
    no_newline[no_newline.size() - 9] = ' ';
    CHECK_TEXT(read_error({{"a.npy", no_newline}}, "a", 1),
               pre + "error parsing header: header does not end in a newline");
}

// ---- headers of any length ---------------------------------------------------------------------

// A member of `dict` alone (a version 2.0 header, so that it may pass 64 KiB) read as a
// one-dimensional array: its NPY-level text and the most that the two reads of the lookup held on
// the heap beyond what was held before.
struct HeaderRead {
    std::string text;
    std::size_t peak = 0;
};

HeaderRead read_header_of(const std::string& dict, bool deflate = false) {
    Member m{"a.npy", npy_with_header(dict, "", 2)};
    m.deflate = deflate;
    TempFile file(build_zip({m}));
    auto archive = open_npz_archive(file.path, kOpen);
    if (!archive) return {error_text(archive), 0};
    rozude_test::mark_heap();
    auto got = archive->read_float_array("a", 1);
    const rozude_test::HeapCount& count = rozude_test::heap_count();
    return {got ? std::string("(no error)") : got.error().text(), count.peak - count.marked};
}

std::string descr_dict(const std::string& descr) {
    return "{'descr': " + descr + ", 'fortran_order': False, 'shape': (1,)}";
}

std::string refused_descr(const std::string& shown) {
    return "error reading npy file in npz archive: incorrect descriptor (" + shown +
           ") for this type";
}

// A form of more than 256 bytes without escapes is shown by its first 256 and "...".
std::string cut(const std::string& form) {
    return form.size() <= 256 ? form : form.substr(0, 256) + "...";
}

// Messages quote a literal by at most 256 bytes of its form, cut between whole characters and
// escapes, whatever it is nested in; forms up to 256 bytes are shown whole.
void test_header_messages() {
    const std::string a254(254, 'a');
    std::string zeros = "[0";
    for (int i = 0; i < 99; ++i) zeros += ", 0";
    const std::string zeros_form = zeros + "]";
    std::string bad = "'<";
    for (int i = 0; i < 1000; ++i) bad += "\x83";
    std::string escapes63, escapes62;
    for (int i = 0; i < 63; ++i) escapes63 += "\\x83";
    for (int i = 0; i < 62; ++i) escapes62 += "\\x83";
    const std::string x300(300, 'x');
    const std::string digits(1000, '7');
    const struct {
        std::string descr;
        std::string shown;
    } cases[] = {
        {"'" + a254 + "'", "'" + a254 + "'"},      // 256 bytes: whole
        {"'" + a254 + "a'", "'" + a254 + "a..."},  // 257: cut
        {"[" + std::string(zeros.begin() + 1, zeros.end()) + ",]", cut(zeros_form)},
        {bad + "'", "'<" + escapes63 + "..."},  // never half an escape
        {"['ab', '" + std::string(100, '\x83') + "']", "['ab', '" + escapes62 + "..."},
        {"(('" + x300 + "',),)", cut("(('" + x300 + "',),)")},
        {"(  '" + x300 + "' )", cut("'" + x300 + "'")},  // parenthesised, not a tuple
        {"{'k': ('" + x300 + "')}", cut("{'k': '" + x300 + "'}")},
        {"-  " + digits, cut("-" + digits)},
    };
    for (const auto& c : cases)
        CHECK_TEXT(read_header_of(descr_dict(c.descr)).text, refused_descr(c.shown));
    CHECK_TEXT(
        read_header_of("{'descr': '<f8', 'fortran_order': False, 'shape': (1,), '" + x300 + "': 1}")
            .text,
        "error reading npy file in npz archive: error parsing header: unexpected key " +
            cut("'" + x300 + "'"));
}

// A header costs the reader the same few kilobytes however long it is: a descriptor of two million
// items (once a tree of 128 MB) or 4 MB of bytes beyond ASCII (once a message of 16 MB).
void test_header_memory() {
    std::string zeros = "[0";
    zeros.reserve(4 << 20);
    while (zeros.size() < (4 << 20)) zeros += ",0";
    zeros += "]";
    const std::string bad = "'<" + std::string(4 << 20, '\x83') + "'";
    std::string escapes63;
    for (int i = 0; i < 63; ++i) escapes63 += "\\x83";
    for (const bool deflate : {false, true}) {
        const HeaderRead list = read_header_of(descr_dict(zeros), deflate);
        std::string form = "[0";
        while (form.size() < 300) form += ", 0";
        CHECK_TEXT(list.text, refused_descr(cut(form)));
        const HeaderRead bytes = read_header_of(descr_dict(bad), deflate);
        CHECK_TEXT(bytes.text, refused_descr("'<" + escapes63 + "..."));
        if constexpr (!rozude_test::kSanitized)
            CHECK(list.peak < 256 * 1024 && bytes.peak < 256 * 1024);
    }
}

// The header arrives in chunks of 64 KiB: a word across the seam, an offset past it.
void test_header_chunks() {
    const std::string head = "{'descr': '<f8', 'shape': (1,), ";
    for (std::size_t at = 65531; at <= 65537; ++at) {
        // "False" starts `at` bytes into the header, so that the seam at 65536 crosses it.
        const std::string pad(at - head.size() - 17, ' ');
        const std::string dict = head + pad + "'fortran_order': False}";
        Member m{"a.npy", npy_with_header(dict, raw(ramp(1)), 2)};
        CHECK(read_from({m}, "a", 1).has_value());
    }
    CHECK_TEXT(read_header_of(head + std::string(70000, ' ') + "@").text,
               "error reading npy file in npz archive: error parsing header: unexpected "
               "character at offset " +
                   std::to_string(head.size() + 70000));
}

// Whatever the parser meets, a failure of the stream inside the header comes first, then a header
// that does not end in a newline.
void test_header_failure_order() {
    const std::string pre = "error reading npy file in npz archive: ";
    const std::string broken = "{'descr': @, 'fortran_order': False, 'shape': (1,)}";
    Member longer{"a.npy", npy_with_header(broken, "")};
    longer.deflate = true;
    longer.declared_size = 30;
    CHECK_TEXT(read_error({longer}, "a", 1),
               "Configuration error: Failed to read a from npz: zip file error: invalid Zip "
               "archive: member decodes to more than its declared size");
    std::string short_member = "\x93NUMPY\x01";
    short_member += '\0';
    put16(short_member, 1000);
    short_member += broken;
    CHECK_TEXT(read_error({{"a.npy", short_member}}, "a", 1),
               "Configuration error: Failed to read a from npz: " + pre +
                   "error parsing header: member ends inside the header");
    std::string no_newline = npy_with_header(broken, "");
    no_newline.back() = ' ';
    CHECK_TEXT(read_error({{"a.npy", no_newline}}, "a", 1),
               "Configuration error: Failed to read a from npz: " + pre +
                   "error parsing header: header does not end in a newline");
    CHECK_TEXT(read_header_of(broken).text,
               pre + "error parsing header: unexpected character at offset 10");
}

void test_container_texts() {
    const std::string good = f8("(4,)", ramp(4));
    const std::string pre = "Configuration error: Failed to read a from npz: ";
    Member encrypted{"a.npy", good};
    encrypted.flags = 1;
    CHECK_TEXT(read_error({encrypted}, "a", 1),
               pre + "zip file error: unsupported Zip archive: Password required to decrypt file");
    Member bzip2{"a.npy", good};
    bzip2.method = 12;
    CHECK_TEXT(read_error({bzip2}, "a", 1),
               pre + "zip file error: unsupported Zip archive: Compression method not supported");
    for (const bool deflate : {false, true}) {
        Member bad_crc{"a.npy", good};
        bad_crc.deflate = deflate;
        bad_crc.crc = 12345;
        CHECK_TEXT(read_error({bad_crc}, "a", 1),
                   pre + "error reading npy file in npz archive: I/O error: invalid checksum");
        Member longer{"a.npy", good};
        longer.deflate = deflate;
        longer.declared_size = good.size() + 10;
        CHECK_TEXT(read_error({longer}, "a", 1),
                   pre + (deflate ? "zip file error: invalid Zip archive: member decodes to fewer "
                                    "bytes than its declared size"
                                  : "zip file error: invalid Zip archive: stored member with "
                                    "differing sizes"));
    }
    // Inflation stops at the declared size: a member that would decode to more is damaged.
    Member shorter{"a.npy", good};
    shorter.deflate = true;
    shorter.declared_size = good.size() - 8;
    CHECK_TEXT(read_error({shorter}, "a", 1),
               pre + "zip file error: invalid Zip archive: member decodes to more than its "
                     "declared size");
    // Corrupt deflate data.
    std::string zip = build_zip({{"a.npy", good, true}});
    const std::size_t data_at = 30 + 5 + 20;
    for (std::size_t i = 0; i < 6; ++i) zip[data_at + i] = static_cast<char>(0xFF);
    {
        TempFile file(zip);
        auto archive = open_npz_archive(file.path, kOpen);
        CHECK_TEXT(error_text(archive->read_array(kRead, "a", 1)),
                   pre + "error reading npy file in npz archive: I/O error: corrupt deflate "
                         "stream");
    }
}

// Raw deflate of `data` ending in a full flush: the compressor starts afresh after it, so such
// pieces can be concatenated, and one final empty block closes the stream.
std::string flushed_piece(const std::string& data, int flush = Z_FULL_FLUSH) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, flush);
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
}

void test_bombs() {
    // An honest bomb: an NPY header and 2 GiB of zeros deflated into about 2 MiB. The size that
    // the central directory declares is refused before anything is inflated.
    const std::string head = npy("<f8", "(268435456,)", "");
    const std::string zeros(1 << 20, '\0');
    std::string body = flushed_piece(head);
    const std::string piece = flushed_piece(zeros);
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size())));
    const auto zeros_crc =
        crc32(0, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    for (int i = 0; i < 2048; ++i) {
        body += piece;
        crc = static_cast<std::uint32_t>(crc32_combine(crc, zeros_crc, zeros.size()));
    }
    // The closing block: the last bits of a Z_FINISH on no input after a full flush.
    body += flushed_piece("", Z_FINISH);
    Member bomb{"w1.npy", body};
    bomb.method = 8;
    bomb.crc = crc;
    bomb.declared_size = head.size() + (std::uint64_t{1} << 31);
    bomb.zip64_central = true;
    CHECK_TEXT(read_error({bomb}, "w1", 1),
               "Configuration error: Failed to read w1 from npz: zip file error: invalid Zip "
               "archive: members decode to more than 1073741824 bytes");
    // The same stream declared as 1 MiB: inflation stops at the declared size, and the stream
    // that would go on past it is a damaged member.
    bomb.declared_size = head.size() + (1 << 20);
    CHECK_TEXT(read_error({bomb}, "w1", 1),
               "Configuration error: Failed to read w1 from npz: zip file error: invalid Zip "
               "archive: member decodes to more than its declared size");

    // The budget counts a member once: one element and 600 MiB of trailing zeros fail with their
    // own text, though the lookup decodes them twice (a.npy, then a's ".npy" fallback), and again
    // when read once more; a second member declaring 600 MiB passes the budget with the first.
    const std::string one = f8("(1,)", ramp(1));
    std::string trailing = flushed_piece(one);
    std::uint32_t trailing_crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(one.data()), static_cast<uInt>(one.size())));
    for (int i = 0; i < 600; ++i) {
        trailing += piece;
        trailing_crc =
            static_cast<std::uint32_t>(crc32_combine(trailing_crc, zeros_crc, zeros.size()));
    }
    trailing += flushed_piece("", Z_FINISH);
    Member a{"a.npy", trailing};
    a.method = 8;
    a.crc = trailing_crc;
    a.declared_size = one.size() + (std::uint64_t{600} << 20);
    Member b{"b.npy", f8("(1,)", ramp(1)), true};
    b.declared_size = std::uint64_t{600} << 20;
    TempFile file(build_zip({a, b}));
    auto archive = open_npz_archive(file.path, kOpen);
    const std::string extra = "Configuration error: Failed to read a from npz: error reading npy "
                              "file in npz archive: file had 629145600 extra bytes before EOF";
    CHECK_TEXT(error_text(archive->read_array(kRead, "a", 1)), extra);
    CHECK_TEXT(error_text(archive->read_array(kRead, "a", 1)), extra);
    CHECK_TEXT(error_text(archive->read_array(kRead, "b", 1)),
               "Configuration error: Failed to read b from npz: zip file error: invalid Zip "
               "archive: members decode to more than 1073741824 bytes");
}

// zlib's state and 32 KiB window come from the counted allocation functions: reading a deflated
// member holds them beside what reading the same member stored holds.
std::size_t read_peak(bool deflate) {
    Member m{"w.npy", f8("(4,)", ramp(4)), deflate};
    TempFile file(build_zip({m}));
    auto archive = open_npz_archive(file.path, kOpen);
    CHECK(archive.has_value());
    rozude_test::mark_heap();
    CHECK(archive->read_array(kRead, "w", 1).has_value());
    return rozude_test::heap_count().peak - rozude_test::heap_count().marked;
}

void test_inflater_is_counted() { CHECK(read_peak(true) >= read_peak(false) + 32 * 1024); }

void test_scalars() {
    struct Case {
        std::string member;
        std::optional<std::uint64_t> value;
    };
    using I8 = std::vector<std::int64_t>;
    using I4 = std::vector<std::int32_t>;
    const std::vector<Case> cases = {
        {npy("<i8", "(2,)", raw(I8{5, 7})), 5},
        {npy(">i8", "(1,)", raw(I8{12}, true)), 12},
        {npy("<i8", "(1,)", raw(I8{-3})), 0},
        {npy("<i4", "(1,)", raw(I4{12})), 12},
        {npy(">i4", "(1,)", raw(I4{-12}, true)), 0},
        {f8("(1,)", {12.9}), 12},
        {f8("(1,)", {-0.5}), 0},
        {f8("(1,)", {NAN}), 0},
        {f8("(1,)", {1e30}), UINT64_MAX},
        {f8("(1,)", {18446744073709549568.0}), 18446744073709549568ULL},
        {f8("(1,)", {INFINITY}), UINT64_MAX},
        {npy("<u8", "(1,)", raw(std::vector<std::uint64_t>{12})), std::nullopt},
        {npy("<i8", "(0,)", ""), std::nullopt},
        {npy("<i8", "()", raw(I8{12})), std::nullopt},
        {npy("<i2", "(1,)", raw(std::vector<std::int16_t>{12})), std::nullopt},
    };
    for (const Case& c : cases) {
        TempFile file(build_zip({{"modes.npy", c.member}}));
        auto archive = open_npz_archive(file.path, kOpen);
        auto got = archive->read_scalar_key("modes");
        if (c.value)
            CHECK(got && *got == *c.value);
        else
            CHECK_TEXT(error_text(got),
                       "Configuration error: Failed to read scalar key 'modes' from NPZ");
    }
    CHECK(rozude::sat_u64(18446744073709551615.0) == UINT64_MAX);
    CHECK(rozude::sat_u64(-0.0) == 0);
    CHECK(rozude::sat_u64(0.999) == 0);
}

void test_file_layer() {
    const std::string good = build_zip({{"a.npy", f8("(1,)", {1.0})}});
    // The cap is inclusive, judged before the open, whatever the contents.
    for (const std::uint64_t size : {MAX_NPZ_BYTES, MAX_NPZ_BYTES + 1}) {
        TempFile file("");
        CHECK(::truncate(file.path.c_str(), static_cast<off_t>(size)) == 0);
        const std::string text = error_text(open_npz_archive(file.path, kOpen));
        if (size == MAX_NPZ_BYTES)
            CHECK_TEXT(text, "Configuration error: Failed to open npz '" + file.path +
                                 "': zip file error: invalid Zip archive: could not find central "
                                 "directory end");
        else
            CHECK_TEXT(text, "Configuration error: NPZ archive exceeds 10485760 byte limit: " +
                                 file.path);
    }
    CHECK_TEXT(error_text(open_npz_archive("/nonexistent/dir/w.npz", kOpen)),
               "IO error: No such file or directory (os error 2)");
    CHECK_TEXT(error_text(open_npz_archive(std::string("w\0.npz", 6), kOpen)),
               "IO error: file name contained an unexpected NUL byte");
    {
        TempFile text_file("just some text, not a zip archive\n");
        CHECK_TEXT(error_text(open_npz_archive(text_file.path, kOpen)),
                   "Configuration error: Failed to open npz '" + text_file.path +
                       "': zip file error: invalid Zip archive: could not find central directory "
                       "end");
    }
    // A named pipe without writer, a directory and a device are refused through the open step,
    // at once.
    const std::string dir = RunFolder::path() / "directory";
    CHECK(::mkdir(dir.c_str(), 0700) == 0);
    const std::string fifo = dir + "/idle.fifo";
    CHECK(::mkfifo(fifo.c_str(), 0600) == 0);
    for (const std::string& path : {fifo, dir, std::string("/dev/zero")})
        CHECK_TEXT(error_text(open_npz_archive(path, kOpen)),
                   "Configuration error: Failed to open npz '" + path +
                       "': zip file error: invalid Zip archive: not a regular file");
    ::unlink(fifo.c_str());
    ::rmdir(dir.c_str());
    // Truncated archives.
    for (const std::size_t keep : {good.size() - 1, good.size() / 2, std::size_t{10}}) {
        TempFile file(good.substr(0, keep));
        CHECK(error_text(open_npz_archive(file.path, kOpen))
                  .starts_with("Configuration error: Failed to open npz '" + file.path +
                               "': zip file error: invalid Zip archive: "));
    }
}

// Arrays of the network's shapes, each value distinct.
std::vector<Member> transport_members(const std::string& suffix = ".npy") {
    const struct {
        const char* key;
        const char* shape;
        std::size_t n;
    } keys[] = {
        {"w1", "(10, 64)", 640},     {"b1", "(64,)", 64},        {"w2", "(64, 32)", 2048},
        {"b2", "(32,)", 32},         {"w3", "(32, 3)", 96},      {"b3", "(3,)", 3},
        {"input_mean", "(10,)", 10}, {"input_std", "(10,)", 10}, {"output_scale", "(3,)", 3}};
    std::vector<Member> out;
    double scale = 1.0;
    for (const auto& k : keys) {
        out.push_back({k.key + suffix, f8(k.shape, ramp(k.n, scale))});
        scale *= 0.5;
    }
    return out;
}

void test_neural_transport_archive() {
    for (const std::string suffix : {".npy", ""}) {
        TempFile file(build_zip(transport_members(suffix)));
        auto w = load_neural_transport_npz(file.path);
        CHECK(w && w->w1 == ramp(640) && w->w2 == ramp(2048, 0.25) &&
              w->output_scale == ramp(3, 1.0 / 256));
    }
    // Every read comes before the shape checks: a wrong w1 and a missing output_scale fail on
    // the missing member.
    auto members = transport_members();
    members[0] = {"w1.npy", f8("(64, 10)", ramp(640))};
    {
        TempFile file(build_zip(members));
        CHECK_TEXT(error_text(load_neural_transport_npz(file.path)),
                   "Configuration error: Invalid w1 shape (64, 10), expected (10, 64)");
    }
    members.pop_back();
    {
        TempFile file(build_zip(members));
        CHECK_TEXT(error_text(load_neural_transport_npz(file.path)),
                   "Configuration error: Failed to read output_scale from npz: zip file error: "
                   "specified file not found in archive");
    }
}

std::vector<Member> fno_members(std::int64_t n_layers, std::size_t present, std::size_t w = 2,
                                std::size_t m = 3) {
    const std::string sw = std::to_string(w), sm = std::to_string(m);
    std::vector<Member> out = {
        {"modes.npy",
         npy("<i8", "(1,)", raw(std::vector<std::int64_t>{static_cast<std::int64_t>(m)}))},
        {"width.npy",
         npy("<i4", "(1,)", raw(std::vector<std::int32_t>{static_cast<std::int32_t>(w)}))},
        {"n_layers.npy", f8("(1,)", {static_cast<double>(n_layers)})},
        {"lift_w.npy", f8("(" + sw + ",)", ramp(w))},
        {"lift_b.npy", f8("(" + sw + ",)", ramp(w, 2))},
        {"project_w.npy", f8("(" + sw + ",)", ramp(w, 3))},
        {"project_b.npy", f8("(2,)", {0.5, 9.0})},
    };
    for (std::size_t i = 0; i < present; ++i) {
        const std::string p = "layer" + std::to_string(i) + "_";
        const std::string cube = "(" + sw + ", " + sm + ", " + sm + ")";
        out.push_back({p + "wr.npy", f8(cube, ramp(w * m * m, 1.0 + static_cast<double>(i)))});
        out.push_back({p + "wi", f8(cube, ramp(w * m * m, -1.0))});
        out.push_back({p + "skip_w.npy", f8("(" + sw + ", " + sw + ")", ramp(w * w))});
        out.push_back({p + "skip_b.npy", f8("(" + sw + ",)", ramp(w))});
    }
    return out;
}

void test_fno_archive() {
    {
        TempFile file(build_zip(fno_members(2, 2)));
        auto w = load_fno_npz(file.path);
        CHECK(w && w->modes == 3 && w->width == 2 && w->n_layers == 2 && w->layers.size() == 2 &&
              w->project_b == 0.5 && w->lift_b == ramp(2, 2) && w->layers[1].wr == ramp(18, 2.0) &&
              w->layers[0].wi == ramp(18, -1.0));
    }
    // A count near 10^18 with four layers present ends at the first absent layer, without
    // storage for the count.
    {
        TempFile file(build_zip(fno_members(1000000000000000000, 4)));
        CHECK_TEXT(error_text(load_fno_npz(file.path)),
                   "Configuration error: Failed to read key 'layer4_wr' from NPZ: zip file error: "
                   "specified file not found in archive");
    }
    // project_b empty comes before the layers and every shape check.
    {
        auto members = fno_members(1, 0);
        members[3] = {"lift_w.npy", f8("(5,)", ramp(5))};
        members[6] = {"project_b.npy", f8("(0,)", {})};
        TempFile file(build_zip(members));
        CHECK_TEXT(error_text(load_fno_npz(file.path)),
                   "Configuration error: project_b array is empty");
    }
    // The lowest failing layer, its spectral test before its skip test.
    {
        auto members = fno_members(2, 2);
        members[7 + 4 + 1] = {"layer1_wi.npy", f8("(2, 3, 2)", ramp(12))};
        members[7 + 3] = {"layer0_skip_b.npy", f8("(1,)", ramp(1))};
        TempFile file(build_zip(members));
        CHECK_TEXT(error_text(load_fno_npz(file.path)),
                   "Configuration error: Layer 0 skip shape mismatch: skip_w=(2, 2), skip_b=1, "
                   "expected (2, 2) and 2");
        members[7 + 3] = {"layer0_skip_b.npy", f8("(2,)", ramp(2))};
        TempFile file2(build_zip(members));
        CHECK_TEXT(error_text(load_fno_npz(file2.path)),
                   "Configuration error: Layer 1 spectral shape mismatch: wr=(2, 3, 3), wi=(2, 3, "
                   "2), expected (2, 3, 3)");
    }
    {
        TempFile file(build_zip({}));
        CHECK_TEXT(error_text(load_fno_npz(file.path)),
                   "Configuration error: Failed to read scalar key 'modes' from NPZ");
    }
}

// Stops at the first check: a kernel that polls ends with interrupted().
bool always_stop(void*) { return true; }

void test_interrupt() {
    // A member of 2^20 doubles makes the reader poll with enough work to ask.
    TempFile file(
        build_zip({{"a.npy", f8("(1048576,)", std::vector<double>(1 << 20, 1.0)), true}}));
    Interrupt stop(&always_stop, nullptr, 1);
    auto archive = open_npz_archive(file.path, kOpen);
    auto got = archive->read_array(kRead, "a", 1, stop);
    CHECK(!got && got.error().is<Interrupted>());
    // The archive stays usable.
    CHECK(archive->read_array(kRead, "a", 1).has_value());
    // A long header is parsed as it arrives, asking between its chunks.
    Member header{"h.npy",
                  npy_with_header(descr_dict("'" + std::string(1 << 20, 'x') + "'"), "", 2)};
    header.deflate = true;
    TempFile long_header(build_zip({header}));
    auto with_header = open_npz_archive(long_header.path, kOpen);
    auto stopped = with_header->read_array(kRead, "h", 1, stop);
    CHECK(!stopped && stopped.error().is<Interrupted>());
}

// Deterministic mutations of valid archives: every outcome is a value or an error text, never a
// crash, a hang or an out-of-bounds access (run this under the sanitizers).
void test_mutations() {
    std::vector<std::string> seeds;
    for (const bool deflate : {false, true}) {
        auto members = fno_members(1, 1);
        for (Member& m : members) m.deflate = deflate;
        seeds.push_back(build_zip(members));
    }
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    int loaded = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string data = seeds[static_cast<std::size_t>(round) % seeds.size()];
        const int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = next() % data.size();
            switch (next() % 4) {
            case 0:
                data[at] = static_cast<char>(next());
                break;
            case 1:
                data[at] = static_cast<char>(data[at] ^ (1 << (next() % 8)));
                break;
            case 2:
                data.resize(at + 1);
                break;
            default:
                data[at] = static_cast<char>(0xFF);
                break;
            }
        }
        TempFile file(data);
        auto w = load_fno_npz(file.path);
        if (w)
            ++loaded;
        else
            CHECK(!w.error().message().empty());
    }
    std::printf("mutations: %d of 2000 still loaded\n", loaded);
}

}  // namespace

int main() {
    test_members_and_layouts();
    test_lookup_order();
    test_npy_texts();
    test_header_messages();
    test_header_memory();
    test_header_chunks();
    test_header_failure_order();
    test_container_texts();
    test_bombs();
    test_inflater_is_counted();
    test_scalars();
    test_file_layer();
    test_neural_transport_archive();
    test_fno_archive();
    test_interrupt();
    test_mutations();
    return rozude_test::finish("test_npz");
}
