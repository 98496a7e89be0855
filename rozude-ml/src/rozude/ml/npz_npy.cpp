// NPY decoding: magic and version, the header literal (NumPy writes a Python dict such as
// "{'descr': '<f8', 'fortran_order': False, 'shape': (10, 64), }" padded with spaces to a
// 64-byte boundary and ended by a newline), element type and dimensionality checks, the data.
#include "rozude/ml/npz_npy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rozude/base/memory.hpp"

namespace rozude::ml {

namespace {

Unexpected<NpzFailure> header_error(const std::string& why) {
    return npy_failure("error parsing header: " + why);
}

// Reads until n bytes or the end of the stream; the count read.
NpzResult<std::size_t> read_full(ByteReader& in, char* dst, std::size_t n) {
    std::size_t filled = 0;
    while (filled < n) {
        auto got = in.read(dst + filled, n - filled);
        if (!got) return got;
        if (*got == 0) break;
        filled += *got;
    }
    return filled;
}

// ---- the header text ---------------------------------------------------------------------------

// The header as it arrives from the member, a chunk at a time: the parser takes it byte by byte
// with a few bytes of look-ahead, so a header costs one chunk of memory however long it is (a
// 10 MiB archive can deflate to a header of a gigabyte). A failure of the stream, or a stop, ends
// the text where it happened; it is kept and reported in place of what the parser made of the text.
class HeaderText {
public:
    static constexpr std::size_t kChunk = 64 * 1024;

    // A short header takes a buffer of its own length (and room for the look-ahead).
    HeaderText(ByteReader& in, std::uint64_t length, Interrupt& stop)
        : in_(in), stop_(stop), left_(length),
          buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk)) + 8) {}

    // The byte `ahead` places after the next one (a few places at most), or -1 past the end.
    int peek(std::size_t ahead = 0) {
        if (end_ - at_ <= ahead) fill(ahead + 1);
        return at_ + ahead < end_ ? static_cast<unsigned char>(buffer_[at_ + ahead]) : -1;
    }
    // Moves past `n` bytes that peek has shown.
    void advance(std::size_t n = 1) {
        at_ += n;
        offset_ += n;
    }
    bool starts_with(std::string_view word) {
        for (std::size_t k = 0; k < word.size(); ++k)
            if (peek(k) != static_cast<unsigned char>(word[k])) return false;
        return true;
    }
    // Bytes of the header passed so far.
    std::uint64_t offset() const { return offset_; }

    // Reads what the parser left of the header, so that its last byte and the stream's failures
    // are known.
    void finish() {
        for (;;) {
            advance(end_ - at_);
            if (left_ == 0 || failure_) return;
            fill(1);
        }
    }
    const std::optional<NpzFailure>& failure() const { return failure_; }
    // Once finished: the whole header arrived and its last byte is a newline.
    bool ends_in_newline() const { return !failure_ && left_ == 0 && last_ == '\n'; }

private:
    // Keeps the unread bytes and reads on until `wanted` of them are there or the header ends.
    void fill(std::size_t wanted) {
        std::memmove(buffer_.data(), buffer_.data() + at_, end_ - at_);
        end_ -= at_;
        at_ = 0;
        while (end_ < wanted && left_ > 0 && !failure_) {
            if (stop_.poll(static_cast<std::int64_t>(kChunk / 8))) {
                failure_ = npz_interrupted().error;
                return;
            }
            const auto step =
                static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size() - end_));
            auto got = read_full(in_, buffer_.data() + end_, step);
            if (!got) {
                failure_ = std::move(got).error();
                return;
            }
            end_ += *got;
            left_ -= *got;
            if (*got > 0) last_ = buffer_[end_ - 1];
            if (*got < step) failure_ = header_error("member ends inside the header").error;
        }
    }

    ByteReader& in_;
    Interrupt& stop_;
    std::uint64_t left_;  // header bytes not yet read from the member
    std::vector<char> buffer_;
    std::size_t at_ = 0;  // the next byte in the buffer
    std::size_t end_ = 0;
    std::uint64_t offset_ = 0;
    char last_ = 0;
    std::optional<NpzFailure> failure_;
};

// ---- what a message shows of a value -----------------------------------------------------------

// Messages show a value as Python writes it (its repr), by at most this many bytes: a header can
// hold a gigabyte of literal, and the message that quotes it must stay small. A longer form is cut
// after its last whole character or escape that fits and ends in "...".
constexpr std::size_t kShownBytes = 256;

// The length of the longest prefix of `form` (a repr written here) of at most `room` bytes that
// does not end inside an escape of a string.
std::size_t whole_units(std::string_view form, std::size_t room) {
    std::size_t whole = 0;
    char quote = 0;
    for (std::size_t i = 0; i < form.size();) {
        std::size_t width = 1;
        const char c = form[i];
        if (quote != 0 && c == '\\')
            width = i + 1 < form.size() && form[i + 1] == 'x' ? 4 : 2;
        else if (quote == 0 && (c == '\'' || c == '"'))
            quote = c;
        else if (c == quote)
            quote = 0;
        if (i + width > room) break;
        i += width;
        whole = i;
    }
    return whole;
}

// The repr of a value, written as the value is parsed and cut at kShownBytes.
class Shown {
public:
    // Text outside a string, byte by byte: once a byte does not fit, nothing more is added.
    void put(std::string_view text) {
        if (cut_) return;
        const std::size_t room = kShownBytes - text_.size();
        make_room(text.size());
        text_ += text.substr(0, room);
        cut_ = text.size() > room;
    }
    // An escape inside a string, whole or not at all.
    void put_escape(std::string_view escape) {
        if (cut_) return;
        if (text_.size() + escape.size() > kShownBytes) {
            cut_ = true;
            return;
        }
        make_room(escape.size());
        text_ += escape;
    }
    // The form of a value inside this one (an item, a key).
    void put(const Shown& inner) {
        if (cut_) return;
        const std::size_t room = kShownBytes - text_.size();
        make_room(inner.text_.size());
        if (inner.text_.size() <= room) {
            text_ += inner.text_;
            cut_ = inner.cut_;
        } else {
            text_.append(inner.text_, 0, whole_units(inner.text_, room));
            cut_ = true;
        }
    }
    void cut() { cut_ = true; }
    void clear() {
        text_.clear();
        cut_ = false;
    }
    std::string str() const { return cut_ ? text_ + "..." : text_; }

private:
    // A form that outgrows the string's own few bytes takes room for the longest it may grow to
    // at once: one block, where growing as it goes would take one at every doubling.
    void make_room(std::size_t more) {
        if (text_.size() + more > text_.capacity()) text_.reserve(kShownBytes + 3);
    }

    std::string text_;
    bool cut_ = false;
};

// One byte of a string in Python's repr: every byte outside printable ASCII as \xNN, so that the
// text stays valid UTF-8 whatever the header held (it becomes a Python string).
void put_quoted(Shown& shown, char ch, char quote) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
        const char unit[2] = {'\\', ch};
        shown.put_escape(std::string_view(unit, 2));
    } else if (ch == '\n') {
        shown.put_escape("\\n");
    } else if (ch == '\r') {
        shown.put_escape("\\r");
    } else if (ch == '\t') {
        shown.put_escape("\\t");
    } else if (c < 0x20 || c >= 0x7f) {
        static constexpr char kHex[] = "0123456789abcdef";
        const char unit[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
        shown.put_escape(std::string_view(unit, 4));
    } else {
        shown.put(std::string_view(&ch, 1));
    }
}

// ---- the header literal ------------------------------------------------------------------------

// A Python literal as NumPy writes it into a header: strings, integers, booleans, None, tuples,
// lists and dicts. No value is kept whole: the reader keeps its kind, its shown form, and what the
// header's keys ask of it, so that a header of any length costs the same few kilobytes.
struct HeaderFields;

// Why a sequence is no shape: its first item that is no extent.
enum class ExtentFault { None, NotInteger, Negative, TooLarge };

// Extents kept of a sequence: more than any array read here has dimensions.
constexpr std::size_t kKeptExtents = 64;

struct Value {
    enum class Kind { Str, Int, True, False, None, Tuple, List, Dict };
    Kind kind = Kind::None;
    Shown shown;
    // Str: its first decoded bytes, all of them when `whole`.
    std::string head;
    bool whole = true;
    // Int: sign and magnitude; `too_large` past std::size_t.
    bool negative = false;
    bool too_large = false;
    std::size_t magnitude = 0;
    // Tuple, List: the number of items, the first kKeptExtents of them as extents, and the
    // first item that is no extent.
    std::size_t count = 0;
    std::vector<std::size_t> extents;
    ExtentFault fault = ExtentFault::None;
    // Dict: what the header's keys found in it.
    std::unique_ptr<HeaderFields> fields;

    // Back to an empty value, keeping the room of its texts for the next item.
    void clear();
};

// The keys of a header, taken from a dict as it is parsed: their values, and the first fault
// among the items in their order (reported only once the whole header has parsed).
struct HeaderFields {
    bool seen[3] = {false, false, false};
    Value descr;
    bool fortran_order = false;
    Value shape;
    std::optional<std::string> fault;
};

void Value::clear() {
    kind = Kind::None;
    shown.clear();
    head.clear();
    whole = true;
    negative = false;
    too_large = false;
    magnitude = 0;
    count = 0;
    extents.clear();
    fault = ExtentFault::None;
    fields.reset();
}

constexpr std::string_view kKeys[3] = {"descr", "fortran_order", "shape"};

std::string extent_fault_text(ExtentFault fault) {
    switch (fault) {
    case ExtentFault::NotInteger:
        return "shape must be a tuple of integers";
    case ExtentFault::Negative:
        return "negative extent in shape";
    case ExtentFault::TooLarge:
        return "extent in shape too large";
    case ExtentFault::None:
        break;
    }
    return {};
}

// Takes `item` as the value of `key` (swapping it out: the caller clears what it gets back).
void take_field(HeaderFields& fields, const Value& key, Value& item) {
    if (fields.fault) return;
    const auto found = key.kind == Value::Kind::Str && key.whole
                           ? std::find(std::begin(kKeys), std::end(kKeys), key.head)
                           : std::end(kKeys);
    if (found == std::end(kKeys)) {
        fields.fault = "unexpected key " + key.shown.str();
        return;
    }
    const auto k = static_cast<std::size_t>(found - std::begin(kKeys));
    if (fields.seen[k]) {
        fields.fault = "key " + key.shown.str() + " given twice";
        return;
    }
    fields.seen[k] = true;
    if (k == 0) {
        std::swap(fields.descr, item);
    } else if (k == 1) {
        if (item.kind != Value::Kind::True && item.kind != Value::Kind::False)
            fields.fault = "fortran_order must be True or False";
        fields.fortran_order = item.kind == Value::Kind::True;
    } else if (item.kind != Value::Kind::Tuple) {
        fields.fault = "shape must be a tuple";
    } else if (item.fault != ExtentFault::None) {
        fields.fault = extent_fault_text(item.fault);
    } else {
        std::swap(fields.shape, item);
    }
}

using Status = NpzResult<void>;

class LiteralParser {
public:
    explicit LiteralParser(HeaderText& text) : text_(text) {}

    // Parses one value into `out`, which is empty on entry.
    Status value(Value& out, int depth = 0) {
        // Nesting is bounded so that a hostile header cannot exhaust the stack.
        if (depth > 32) return header_error("literal nested too deeply");
        skip_space();
        const int c = text_.peek();
        if (c < 0) return header_error("unexpected end of header");
        if (c == '\'' || c == '"') return string(out);
        if (c == '(' || c == '[') return sequence(out, depth);
        if (c == '{') return dict(out, depth);
        if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return integer(out);
        for (const auto& [word, kind] :
             {std::pair{"True", Value::Kind::True}, std::pair{"False", Value::Kind::False},
              std::pair{"None", Value::Kind::None}}) {
            const std::string_view w(word);
            if (text_.starts_with(w)) {
                text_.advance(w.size());
                out.kind = kind;
                out.shown.put(w);
                return {};
            }
        }
        return header_error("unexpected character at offset " + std::to_string(text_.offset()));
    }

    void skip_space() {
        for (int c = text_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r';
             c = text_.peek())
            text_.advance();
    }
    bool at_end() { return text_.peek() < 0; }

private:
    Status string(Value& out) {
        const int q = text_.peek();
        text_.advance();
        out.kind = Value::Kind::Str;
        bool single = false;
        bool twice = false;
        for (int c = text_.peek(); c >= 0 && c != q; c = text_.peek()) {
            text_.advance();
            auto ch = static_cast<char>(c);
            if (ch == '\n') return header_error("line break inside a string");
            if (ch == '\\') {
                const int e = text_.peek();
                if (e < 0) break;
                text_.advance();
                switch (e) {
                case 'n':
                    ch = '\n';
                    break;
                case 't':
                    ch = '\t';
                    break;
                case 'r':
                    ch = '\r';
                    break;
                case '0':
                    ch = '\0';
                    break;
                case '\\':
                case '\'':
                case '"':
                    ch = static_cast<char>(e);
                    break;
                default:
                    return header_error("unsupported escape in a string");
                }
            }
            single = single || ch == '\'';
            twice = twice || ch == '"';
            // One byte more than can be shown tells that the form is cut.
            if (out.head.size() <= kShownBytes)
                out.head += ch;
            else
                out.whole = false;
        }
        if (text_.peek() < 0) return header_error("unterminated string");
        text_.advance();
        // Python quotes with ' unless the string holds one and no ".
        const char quote = single && !twice ? '"' : '\'';
        out.shown.put(std::string_view(&quote, 1));
        for (const char ch : out.head) put_quoted(out.shown, ch, quote);
        if (out.whole)
            out.shown.put(std::string_view(&quote, 1));
        else
            out.shown.cut();
        return {};
    }

    Status integer(Value& out) {
        out.kind = Value::Kind::Int;
        const int sign = text_.peek();
        if (sign == '-' || sign == '+') {
            out.negative = sign == '-';
            if (out.negative) out.shown.put("-");
            text_.advance();
            skip_space();
        }
        bool digits = false;
        for (int c = text_.peek(); c >= '0' && c <= '9'; c = text_.peek()) {
            const auto digit = static_cast<std::size_t>(c - '0');
            if (out.magnitude > (std::numeric_limits<std::size_t>::max() - digit) / 10)
                out.too_large = true;
            if (!out.too_large) out.magnitude = out.magnitude * 10 + digit;
            const char ch = static_cast<char>(c);
            out.shown.put(std::string_view(&ch, 1));
            text_.advance();
            digits = true;
        }
        if (!digits) return header_error("malformed integer");
        return {};
    }

    // An item of a tuple or list: counted, shown, and taken as an extent while it can be one.
    static void add_item(Value& sequence, const Value& item) {
        if (sequence.count > 0) sequence.shown.put(", ");
        sequence.shown.put(item.shown);
        ++sequence.count;
        if (sequence.fault != ExtentFault::None) return;
        if (item.kind != Value::Kind::Int)
            sequence.fault = ExtentFault::NotInteger;
        else if (item.negative)
            sequence.fault = ExtentFault::Negative;
        else if (item.too_large)
            sequence.fault = ExtentFault::TooLarge;
        else if (sequence.extents.size() < kKeptExtents) {
            // A few at once: shapes have a handful of extents, and push_back would grow by one.
            if (sequence.extents.empty()) sequence.extents.reserve(8);
            sequence.extents.push_back(item.magnitude);
        }
    }

    // "(a, b)", "(a,)", "()", "[a, b]"; "(a)" is a parenthesised value, not a tuple, so the first
    // item of a tuple is kept until a comma or the closing bracket tells which. One item value
    // serves every item in turn.
    Status sequence(Value& out, int depth) {
        const bool tuple = text_.peek() == '(';
        const char close = tuple ? ')' : ']';
        text_.advance();
        out.kind = tuple ? Value::Kind::Tuple : Value::Kind::List;
        out.shown.put(tuple ? "(" : "[");
        Value item;
        std::optional<Value> first;
        bool comma = false;
        for (;;) {
            skip_space();
            if (text_.peek() == close) {
                text_.advance();
                break;
            }
            item.clear();
            if (Status got = value(item, depth + 1); !got) return got;
            add_item(out, item);
            if (tuple && out.count == 1) std::swap(first.emplace(), item);
            skip_space();
            if (text_.peek() == ',') {
                text_.advance();
                comma = true;
                first.reset();
                continue;
            }
            if (text_.peek() == close) {
                text_.advance();
                break;
            }
            return header_error("expected ',' or a closing bracket");
        }
        if (tuple && out.count == 1 && !comma) {
            out = std::move(*first);
            return {};
        }
        if (tuple && out.count == 1) out.shown.put(",");
        out.shown.put(tuple ? ")" : "]");
        return {};
    }

    Status dict(Value& out, int depth) {
        text_.advance();
        out.kind = Value::Kind::Dict;
        out.fields = std::make_unique<HeaderFields>();
        out.shown.put("{");
        Value key;
        Value item;
        for (;;) {
            skip_space();
            if (text_.peek() == '}') {
                text_.advance();
                break;
            }
            key.clear();
            if (Status got = value(key, depth + 1); !got) return got;
            skip_space();
            if (text_.peek() != ':') return header_error("expected ':'");
            text_.advance();
            item.clear();
            if (Status got = value(item, depth + 1); !got) return got;
            if (out.count > 0) out.shown.put(", ");
            out.shown.put(key.shown);
            out.shown.put(": ");
            out.shown.put(item.shown);
            ++out.count;
            take_field(*out.fields, key, item);
            skip_space();
            if (text_.peek() == ',') {
                text_.advance();
                continue;
            }
            if (text_.peek() == '}') {
                text_.advance();
                break;
            }
            return header_error("expected ',' or '}'");
        }
        out.shown.put("}");
        return {};
    }

    HeaderText& text_;
};

// ---- the header --------------------------------------------------------------------------------

struct Header {
    Value descr;
    bool fortran_order = false;
    std::size_t ndim = 0;
    std::vector<std::size_t> shape;  // every extent when ndim <= kKeptExtents
};

NpzResult<Header> parse_header(LiteralParser& parser) {
    Value dict;
    if (Status got = parser.value(dict); !got) return got.failure();
    parser.skip_space();
    if (!parser.at_end()) return header_error("text after the header dict");
    if (dict.kind != Value::Kind::Dict) return header_error("header is not a dict");
    HeaderFields& fields = *dict.fields;
    if (fields.fault) return header_error(*fields.fault);
    for (std::size_t k = 0; k < 3; ++k)
        if (!fields.seen[k]) return header_error("missing key '" + std::string(kKeys[k]) + "'");
    Header header;
    header.descr = std::move(fields.descr);
    header.fortran_order = fields.fortran_order;
    header.ndim = fields.shape.count;
    header.shape = std::move(fields.shape.extents);
    return header;
}

NpzResult<Header> read_header(ByteReader& in, Interrupt& stop) {
    char lead[10];
    auto got = read_full(in, lead, 8);
    if (!got) return got.failure();
    if (*got < 8 || std::memcmp(lead, "\x93NUMPY", 6) != 0)
        return header_error("start does not match the NPY magic string");
    const int major = static_cast<unsigned char>(lead[6]);
    const int minor = static_cast<unsigned char>(lead[7]);
    if (minor != 0 || major < 1 || major > 3)
        return header_error("unsupported version " + std::to_string(major) + "." +
                            std::to_string(minor));
    const std::size_t width = major == 1 ? 2 : 4;
    got = read_full(in, lead, width);
    if (!got) return got.failure();
    if (*got < width) return header_error("member ends inside the header length");
    const auto* b = reinterpret_cast<const unsigned char*>(lead);
    std::uint64_t length = b[0] | (b[1] << 8);
    if (width == 4) length |= (std::uint64_t{b[2]} << 16) | (std::uint64_t{b[3]} << 24);

    // The header is parsed as it arrives, never held. Whatever the parser found, a failure of
    // the stream inside the header comes first, then a header that does not end in a newline.
    HeaderText text(in, length, stop);
    LiteralParser parser(text);
    auto header = parse_header(parser);
    text.finish();
    if (text.failure()) return Unexpected<NpzFailure>{*text.failure()};
    if (!text.ends_in_newline()) return header_error("header does not end in a newline");
    return header;
}

// ---- element types -----------------------------------------------------------------------------

template <class T>
struct ElementType;
template <>
struct ElementType<double> {
    static constexpr std::string_view little = "<f8", big = ">f8";
};
template <>
struct ElementType<std::int64_t> {
    static constexpr std::string_view little = "<i8", big = ">i8";
};
template <>
struct ElementType<std::int32_t> {
    static constexpr std::string_view little = "<i4", big = ">i4";
};

template <class T>
void swap_bytes(std::vector<T>& values) {
    for (T& v : values) {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &v, sizeof(T));
        std::reverse(raw, raw + sizeof(T));
        std::memcpy(&v, raw, sizeof(T));
    }
}

// Column-major data of the logical shape into row-major order: element [i][j][k] of the shape
// (d0, d1, d2) sits at i + d0 * (j + d1 * k) in the member. The index runs like an odometer over
// the row-major order, its last axis fastest.
template <class T>
std::vector<T> to_row_major(const std::vector<T>& column_major,
                            const std::vector<std::size_t>& shape) {
    if (shape.size() < 2 || column_major.empty()) return column_major;
    const std::size_t ndim = shape.size();
    std::vector<std::size_t> stride(ndim);  // of each axis in the column-major data
    std::size_t step = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        stride[d] = step;
        step *= shape[d];
    }
    std::vector<T> out(column_major.size());
    std::vector<std::size_t> index(ndim, 0);
    std::size_t source = 0;
    for (T& value : out) {
        value = column_major[source];
        for (std::size_t d = ndim; d-- > 0;) {
            if (++index[d] < shape[d]) {
                source += stride[d];
                break;
            }
            source -= (shape[d] - 1) * stride[d];
            index[d] = 0;
        }
    }
    return out;
}

}  // namespace

template <class T>
NpzResult<NdArray<T>> read_npy(ByteReader& in, std::size_t ndim, Interrupt& stop) {
    auto header = read_header(in, stop);
    if (!header) return header.failure();

    if (ndim > kKeptExtents) throw std::invalid_argument("read_npy: more dimensions than kept");
    const Value& descr = header->descr;
    const bool is_str = descr.kind == Value::Kind::Str && descr.whole;
    const bool little = is_str && descr.head == ElementType<T>::little;
    const bool big = is_str && descr.head == ElementType<T>::big;
    if (!little && !big)
        return npy_failure("incorrect descriptor (" + descr.shown.str() + ") for this type");
    if (header->ndim != ndim)
        return npy_failure("ndim " + std::to_string(header->ndim) +
                           " not equal to the expected ndim " + std::to_string(ndim));

    std::size_t count = 1;
    for (const std::size_t extent : header->shape) {
        if (extent != 0 && count > std::numeric_limits<std::size_t>::max() / extent)
            return npy_failure("overflow computing length from shape");
        count *= extent;
    }
    if (count > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T))
        return npy_failure("overflow computing length from shape");

    // The elements, in chunks: the vector grows only by what the member has delivered. Each new
    // array is charged to the call while the old one is still held; the old one's charge goes back
    // once it is freed.
    constexpr std::size_t kChunkElements = (1 << 20) / sizeof(T);
    const auto too_large = [&] {
        return "an NPZ member of " + std::to_string(count) + " values cannot be held in memory";
    };
    std::vector<T> values;
    while (values.size() < count) {
        if (stop.poll(static_cast<std::int64_t>(kChunkElements))) return npz_interrupted();
        const std::size_t at = values.size();
        const std::size_t step = std::min(count - at, kChunkElements);
        const std::size_t held = values.capacity();
        grow_or_refuse(values, step, too_large);
        if (values.capacity() != held) give_back(bytes_of<T>(held));
        values.resize(at + step);
        auto got = read_full(in, reinterpret_cast<char*>(values.data() + at), step * sizeof(T));
        if (!got) return got.failure();
        if (*got < step * sizeof(T)) return npy_failure("reached EOF before reading all data");
    }

    // Trailing bytes are counted, not kept; reading to the end also runs the stream's checks. A
    // buffer on the stack: a member has none as a rule, and a zero-filled block for every member
    // cost more than the rest of reading a small one.
    std::uint64_t extra = 0;
    std::array<char, 4096> scratch;
    for (;;) {
        if (stop.poll(static_cast<std::int64_t>(scratch.size() / 8))) return npz_interrupted();
        auto got = in.read(scratch.data(), scratch.size());
        if (!got) return got.failure();
        if (*got == 0) break;
        extra += *got;
    }
    if (extra > 0)
        return npy_failure("file had " + std::to_string(extra) + " extra bytes before EOF");

    const bool host_little = std::endian::native == std::endian::little;
    if (big == host_little) swap_bytes(values);
    if (header->fortran_order) {
        // The row-major copy is made while the column-major values are held.
        charge_or_refuse<T>(values.size(), too_large);
        const std::size_t held = values.capacity();
        values = to_row_major(values, header->shape);
        give_back(bytes_of<T>(held));
    }
    return NdArray<T>(std::move(values), std::move(header->shape));
}

template NpzResult<NdArray<double>> read_npy<double>(ByteReader&, std::size_t, Interrupt&);
template NpzResult<NdArray<std::int64_t>> read_npy<std::int64_t>(ByteReader&, std::size_t,
                                                                 Interrupt&);
template NpzResult<NdArray<std::int32_t>> read_npy<std::int32_t>(ByteReader&, std::size_t,
                                                                 Interrupt&);

}  // namespace rozude::ml
