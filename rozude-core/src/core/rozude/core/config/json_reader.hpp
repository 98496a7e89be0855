// A small JSON reader for the reactor configuration: typed reads of numbers, strings, records and
// sequences straight from the text, with record-level messages and the byte position of each
// failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rozude/base/error.hpp"

namespace rozude::core::json {

// A failure of the reader. Errors found while scanning carry the byte index at which they were
// detected; record-level errors (missing field, invalid length, invalid type) are created without
// one and receive the index of the enclosing value once it has been closed.
struct ReadError {
    std::string message;
    bool positioned = false;
    std::size_t index = 0;
};

// Empty on success.
using Status = std::optional<ReadError>;

// One field of a record, in field order (the order of the array form and of the missing checks).
// A field that is not required keeps the value the record was initialised with when it is absent.
struct FieldSpec {
    std::string_view name;
    bool required;
};

// The JSON shape of one record: its fields and its two expectation texts.
struct RecordSpec {
    std::string_view type_expectation;    // "struct ReactorConfig"
    std::string_view length_expectation;  // "struct ReactorConfig with 6 elements"
    std::span<const FieldSpec> fields;
};

class Reader {
public:
    // Depth of nested records and sequences read as typed values. Unknown values are skipped
    // iteratively and need no limit.
    static constexpr int kMaxDepth = 128;

    explicit Reader(std::string_view text) : text_(text) {}

    // Reads the value of field `index` of a record.
    using FieldReader = std::function<Status(Reader&, std::size_t index)>;
    // Reads one element of a sequence.
    using ElementReader = std::function<Status(Reader&)>;

    Status read_f64(double& out);
    Status read_u64(std::uint64_t& out);
    Status read_string(std::string& out);

    // A record given as an object (keys in any order, unknown keys skipped) or as an array of
    // its field values in field order.
    Status read_record(const RecordSpec& spec, const FieldReader& read_field);
    // JSON null gives `present` = false; any other value is read as the record.
    Status read_optional_record(bool& present, const RecordSpec& spec,
                                const FieldReader& read_field);
    // An array of any length.
    Status read_sequence(std::string_view expectation, const ElementReader& read_element);
    // The records that the array coming next can hold, counted by their brackets without reading
    // them or moving on, so that they can be set aside at once: its leading values that are objects
    // or arrays of at least `shortest` bytes (a record's shortest form). Reading the array fails at
    // the first value that is not one, so no more records can come of it; 0 when no array comes
    // next.
    std::size_t count_records(std::size_t shortest) const;
    // An array of exactly `length` elements.
    Status read_fixed_array(std::size_t length, std::string_view expectation,
                            const FieldReader& read_element);

    // After the top-level value only whitespace may follow.
    Status end();

    // Line (from 1) and column (bytes since the last line feed) of a positioned error.
    JsonError locate(const ReadError& error) const;

private:
    struct Number {
        enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double f = 0.0;
    };

    std::optional<unsigned char> skip_whitespace();
    std::optional<unsigned char> peek() const;
    unsigned char peek_or_null() const;
    std::optional<unsigned char> next_char();
    void eat() { ++pos_; }

    ReadError error_here(std::string message) const;  // index = bytes consumed
    ReadError peek_error(std::string message) const;  // index = one past the next byte
    static ReadError unpositioned(std::string message);
    ReadError fix_position(ReadError error) const;
    Status fix_position(Status status) const;

    Status enter();
    void leave() { ++remaining_depth_; }

    Status parse_ident(std::string_view rest);
    Status parse_number(bool positive, Number& out);
    // After the opening quote; nullptr skips the content, and at most `keep` bytes of it are kept.
    Status parse_str(std::string* out, std::size_t keep = std::string::npos);
    std::size_t string_extent() const;
    Status parse_escape(std::string* out);
    Status parse_unicode_escape(std::string& out);
    Status decode_hex_escape(std::uint16_t& out);
    Status parse_object_colon();
    Status skip_value();

    Status next_element(bool& first, bool& has_element);
    Status separator(unsigned char close, const char* expected, bool& first,
                     std::optional<unsigned char>& c);
    Status end_seq();
    Status end_map();
    Status record_from_map(const RecordSpec& spec, const FieldReader& read_field);
    Status record_from_seq(const RecordSpec& spec, const FieldReader& read_field);
    Status elements(std::optional<std::size_t> length, std::string_view expectation,
                    const FieldReader& read_element);
    Status sequence_value(std::optional<std::size_t> length, std::string_view expectation,
                          const FieldReader& read_element);

    // "invalid type: <what was found>, expected <expectation>", consuming the scalar found.
    ReadError peek_invalid_type(std::string_view expectation);

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = kMaxDepth;
};

}  // namespace rozude::core::json
