// NPY decoding: magic and version, the header literal (NumPy writes a Python dict such as
// "{'descr': '<f8', 'fortran_order': False, 'shape': (10, 64), }" padded with spaces to a
// 64-byte boundary and ended by a newline), element type and dimensionality checks, the data.
#include "rozude/ml/npz_npy.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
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

// ---- the header literal ------------------------------------------------------------------------

// A Python literal as NumPy writes it into a header: strings, integers, booleans, None, tuples,
// lists and dicts. Kept as a tree so that a refused descriptor can be shown as written.
struct Literal {
    enum class Kind { Str, Int, True, False, None, Tuple, List, Dict };
    Kind kind = Kind::None;
    std::string text;            // Str: the decoded bytes; Int: the digits, with a leading '-'
    std::vector<Literal> items;  // Tuple, List; Dict: key, value, key, value, ...
};

// Python's repr of a string: single quotes unless it holds one and no double quote; every
// byte outside printable ASCII as \xNN.
std::string quote(const std::string& s) {
    const bool dq = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    const char q = dq ? '"' : '\'';
    std::string out(1, q);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (ch == q || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c >= 0x7f) {
            // Bytes beyond ASCII are escaped too: the text must stay valid UTF-8 whatever the
            // header held, since it becomes a Python string.
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    out += q;
    return out;
}

std::string repr(const Literal& v) {
    switch (v.kind) {
    case Literal::Kind::Str:
        return quote(v.text);
    case Literal::Kind::Int:
        return v.text;
    case Literal::Kind::True:
        return "True";
    case Literal::Kind::False:
        return "False";
    case Literal::Kind::None:
        return "None";
    case Literal::Kind::Tuple:
    case Literal::Kind::List: {
        const bool tuple = v.kind == Literal::Kind::Tuple;
        std::string out = tuple ? "(" : "[";
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i > 0) out += ", ";
            out += repr(v.items[i]);
        }
        if (tuple && v.items.size() == 1) out += ",";
        return out + (tuple ? ")" : "]");
    }
    case Literal::Kind::Dict: {
        std::string out = "{";
        for (std::size_t i = 0; i + 1 < v.items.size(); i += 2) {
            if (i > 0) out += ", ";
            out += repr(v.items[i]) + ": " + repr(v.items[i + 1]);
        }
        return out + "}";
    }
    }
    return {};
}

class LiteralParser {
public:
    explicit LiteralParser(std::string_view text) : text_(text) {}

    NpzResult<Literal> value(int depth = 0) {
        // Nesting is bounded so that a hostile header cannot exhaust the stack.
        if (depth > 32) return header_error("literal nested too deeply");
        skip_space();
        if (pos_ >= text_.size()) return header_error("unexpected end of header");
        const char c = text_[pos_];
        if (c == '\'' || c == '"') return string();
        if (c == '(' || c == '[') return sequence(depth);
        if (c == '{') return dict(depth);
        if (c == '-' || c == '+' || (c >= '0' && c <= '9')) return integer();
        for (const auto& [word, kind] :
             {std::pair{"True", Literal::Kind::True}, std::pair{"False", Literal::Kind::False},
              std::pair{"None", Literal::Kind::None}}) {
            const std::string_view w(word);
            if (text_.substr(pos_, w.size()) == w) {
                pos_ += w.size();
                Literal out;
                out.kind = kind;
                return out;
            }
        }
        return header_error("unexpected character at offset " + std::to_string(pos_));
    }

    void skip_space() {
        while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                       text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }
    bool at_end() const { return pos_ >= text_.size(); }

private:
    NpzResult<Literal> string() {
        const char q = text_[pos_++];
        Literal out;
        out.kind = Literal::Kind::Str;
        while (pos_ < text_.size() && text_[pos_] != q) {
            char ch = text_[pos_++];
            if (ch == '\n') return header_error("line break inside a string");
            if (ch == '\\') {
                if (pos_ >= text_.size()) break;
                const char e = text_[pos_++];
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
                    ch = e;
                    break;
                default:
                    return header_error("unsupported escape in a string");
                }
            }
            out.text += ch;
        }
        if (pos_ >= text_.size()) return header_error("unterminated string");
        ++pos_;
        return out;
    }

    NpzResult<Literal> integer() {
        Literal out;
        out.kind = Literal::Kind::Int;
        if (text_[pos_] == '-' || text_[pos_] == '+') {
            if (text_[pos_] == '-') out.text += '-';
            ++pos_;
            skip_space();
        }
        const std::size_t start = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9')
            out.text += text_[pos_++];
        if (pos_ == start) return header_error("malformed integer");
        return out;
    }

    // "(a, b)", "(a,)", "()", "[a, b]"; "(a)" is a parenthesised value, not a tuple.
    NpzResult<Literal> sequence(int depth) {
        const char close = text_[pos_] == '(' ? ')' : ']';
        ++pos_;
        Literal out;
        out.kind = close == ')' ? Literal::Kind::Tuple : Literal::Kind::List;
        bool comma = false;
        for (;;) {
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == close) {
                ++pos_;
                break;
            }
            auto item = value(depth + 1);
            if (!item) return item;
            out.items.push_back(std::move(*item));
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                comma = true;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == close) {
                ++pos_;
                break;
            }
            return header_error("expected ',' or a closing bracket");
        }
        if (close == ')' && out.items.size() == 1 && !comma) return std::move(out.items[0]);
        return out;
    }

    NpzResult<Literal> dict(int depth) {
        ++pos_;
        Literal out;
        out.kind = Literal::Kind::Dict;
        for (;;) {
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return out;
            }
            auto key = value(depth + 1);
            if (!key) return key;
            skip_space();
            if (pos_ >= text_.size() || text_[pos_] != ':') return header_error("expected ':'");
            ++pos_;
            auto item = value(depth + 1);
            if (!item) return item;
            out.items.push_back(std::move(*key));
            out.items.push_back(std::move(*item));
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return out;
            }
            return header_error("expected ',' or '}'");
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// ---- the header --------------------------------------------------------------------------------

struct Header {
    Literal descr;
    bool fortran_order = false;
    std::vector<std::size_t> shape;
};

NpzResult<std::size_t> shape_extent(const Literal& v) {
    if (v.kind != Literal::Kind::Int) return header_error("shape must be a tuple of integers");
    if (!v.text.empty() && v.text[0] == '-') return header_error("negative extent in shape");
    std::size_t value = 0;
    for (const char d : v.text) {
        const auto digit = static_cast<std::size_t>(d - '0');
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10)
            return header_error("extent in shape too large");
        value = value * 10 + digit;
    }
    return value;
}

NpzResult<Header> parse_header(std::string_view text) {
    if (text.empty() || text.back() != '\n')
        return header_error("header does not end in a newline");
    LiteralParser parser(text);
    auto dict = parser.value();
    if (!dict) return dict.failure();
    parser.skip_space();
    if (!parser.at_end()) return header_error("text after the header dict");
    if (dict->kind != Literal::Kind::Dict) return header_error("header is not a dict");

    Header header;
    bool seen[3] = {false, false, false};
    static constexpr std::string_view kKeys[3] = {"descr", "fortran_order", "shape"};
    for (std::size_t i = 0; i + 1 < dict->items.size(); i += 2) {
        const Literal& key = dict->items[i];
        const Literal& item = dict->items[i + 1];
        const auto found = key.kind == Literal::Kind::Str
                               ? std::find(std::begin(kKeys), std::end(kKeys), key.text)
                               : std::end(kKeys);
        if (found == std::end(kKeys)) return header_error("unexpected key " + repr(key));
        const auto k = static_cast<std::size_t>(found - std::begin(kKeys));
        if (seen[k]) return header_error("key " + repr(key) + " given twice");
        seen[k] = true;
        if (k == 0) {
            header.descr = item;
        } else if (k == 1) {
            if (item.kind != Literal::Kind::True && item.kind != Literal::Kind::False)
                return header_error("fortran_order must be True or False");
            header.fortran_order = item.kind == Literal::Kind::True;
        } else {
            if (item.kind != Literal::Kind::Tuple) return header_error("shape must be a tuple");
            for (const Literal& extent : item.items) {
                auto n = shape_extent(extent);
                if (!n) return n.failure();
                header.shape.push_back(*n);
            }
        }
    }
    for (std::size_t k = 0; k < 3; ++k)
        if (!seen[k]) return header_error("missing key '" + std::string(kKeys[k]) + "'");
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

    // The header is read as it arrives, never set aside at its announced length.
    std::string text;
    constexpr std::size_t kChunk = 64 * 1024;
    while (text.size() < length) {
        if (stop.poll(static_cast<std::int64_t>(kChunk / 8))) return npz_interrupted();
        const std::size_t at = text.size();
        const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(length - at, kChunk));
        text.resize(at + step);
        got = read_full(in, text.data() + at, step);
        if (!got) return got.failure();
        if (*got < step) return header_error("member ends inside the header");
    }
    return parse_header(text);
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

    const Literal& descr = header->descr;
    const bool is_str = descr.kind == Literal::Kind::Str;
    const bool little = is_str && descr.text == ElementType<T>::little;
    const bool big = is_str && descr.text == ElementType<T>::big;
    if (!little && !big)
        return npy_failure("incorrect descriptor (" + repr(descr) + ") for this type");
    if (header->shape.size() != ndim)
        return npy_failure("ndim " + std::to_string(header->shape.size()) +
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

    // Trailing bytes are counted, not kept; reading to the end also runs the stream's checks.
    std::uint64_t extra = 0;
    std::vector<char> scratch(64 * 1024);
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
