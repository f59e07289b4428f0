#pragma once
// The JSON record layer.
//
// A `Source` yields JSON values one token at a time: `TextSource` pulls them
// from bytes (line and column, nesting limit, duplicate keys, integer vs float,
// UTF-8 checks), `ValueSource` walks an already parsed `Value` under the same
// nesting limit, without recursing into values it skips or checks. One generic
// reader per kind of field (`Codec<T>`) turns tokens into values, and every
// record declares its fields once in a `RecordSpec` table that drives reading
// (object and positional forms), compact writing and the JSON value form.
//
// Error texts are part of the contract with the front end and the stored
// files; string contents never appear in them (vault documents hold secrets).

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/time.hpp"

namespace kelvo_core::json {

using Value = nlohmann::json;
// Kept unrecognised keys: ascending byte order of the key, each key once.
using ExtraMap = std::map<std::string, Value>;

struct Pos {
    std::size_t line = 0;
    std::size_t column = 0;
};

struct Error {
    std::string message;
    std::optional<Pos> pos;  // set for errors found in JSON text
    // The message with " at line L column C" when it has a position.
    std::string to_string() const;
};

template <class T>
using Res = std::expected<T, Error>;

// ---- Error texts -------------------------------------------------------

Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t n, std::string_view expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);

// ---- Numbers ------------------------------------------------------------

struct Number {
    // `Wide`: written without fraction or exponent but beyond 64 bits; `f` holds the
    // nearest double, `text` the digits as written.
    enum class Type { Unsigned, Signed, Float, Wide } type = Type::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    // Digits to name in errors where the shortest form of `f` would name another number.
    std::string text;
};
// "integer `5`", "integer `-5`", "integer `18446744073709551616`", "floating point `1.5`"
std::string describe(const Number& n);
// Shortest round-trip text as written into JSON ("1.0", "1e300", "1.5e-7").
std::string format_float(double d);
// Shortest round-trip text without exponent, always with a decimal point ("1.0", "0.0000001").
std::string format_float_plain(double d);

// ---- Sources ---------------------------------------------------------------

enum class Kind { Null, Bool, Number, String, Array, Object };

class Source {
   public:
    virtual ~Source() = default;
    // Kind of the next value (JSON text: syntax errors surface here).
    virtual Res<Kind> peek() = 0;
    // Consumes a null when one is next.
    virtual Res<bool> take_null() = 0;
    virtual Res<bool> boolean(std::string_view expected) = 0;
    virtual Res<Number> number(std::string_view expected) = 0;
    // The view stays valid until the next call on the source.
    virtual Res<std::string_view> string(std::string_view expected) = 0;

    virtual Res<void> begin_array(std::string_view expected) = 0;
    virtual Res<bool> next_element() = 0;
    virtual Res<void> end_array() = 0;
    // After an error inside an array: consumes what the end of the array would.
    virtual void end_array_after_error() = 0;

    virtual Res<void> begin_object(std::string_view expected) = 0;
    // The next key, or none at the end of the object. Valid until the next call.
    virtual Res<std::optional<std::string_view>> next_key() = 0;
    // Between a key and its value.
    virtual Res<void> enter_value() = 0;
    virtual Res<void> end_object() = 0;
    virtual void end_object_after_error() = 0;

    virtual Res<void> skip() = 0;
    virtual Res<Value> any() = 0;

    // A name of a plain enumeration: a string, or an object of one key whose value is null.
    virtual Res<std::size_t> unit_variant(std::span<const std::string_view> names) = 0;

    // "invalid type: <what comes next>, expected <expected>", consuming a scalar.
    virtual Error invalid_type(std::string_view expected) = 0;
    // Gives an error without a position the current position (JSON text only).
    virtual Error fix(Error e) = 0;
};

class TextSource final : public Source {
   public:
    explicit TextSource(std::string_view text);
    // A reader for one part of a larger text, with the nesting left at that point.
    TextSource(std::string_view text, int depth_left);
    ~TextSource() override;
    TextSource(const TextSource&) = delete;
    TextSource& operator=(const TextSource&) = delete;

    // Only white space may follow the value.
    Res<void> finish();

    // The next value when it is an array of objects spanning at least `min_bytes`: each
    // element's text (from its `{` to its `}`) and the index just past the closing `]`. The
    // split follows strings and brackets only; the elements are not checked. Consumes nothing.
    struct ObjectArray {
        std::vector<std::string_view> elements;
        std::size_t end = 0;
        int depth_inside = 0;  // the nesting left for the elements
    };
    std::optional<ObjectArray> object_array_ahead(std::size_t min_bytes);
    // Index of the next character to be read (white space before a value is consumed by peek).
    std::size_t offset() const noexcept { return i_; }
    // Continues just past a value read by other means (`end` from object_array_ahead).
    void skip_to(std::size_t end) { i_ = end; }
    // Reads `text` next, keeping the buffers.
    void restart(std::string_view text);

    Res<Kind> peek() override;
    Res<bool> take_null() override;
    Res<bool> boolean(std::string_view expected) override;
    Res<Number> number(std::string_view expected) override;
    Res<std::string_view> string(std::string_view expected) override;
    Res<void> begin_array(std::string_view expected) override;
    Res<bool> next_element() override;
    Res<void> end_array() override;
    void end_array_after_error() override;
    Res<void> begin_object(std::string_view expected) override;
    Res<std::optional<std::string_view>> next_key() override;
    Res<void> enter_value() override;
    Res<void> end_object() override;
    void end_object_after_error() override;
    Res<void> skip() override;
    Res<Value> any() override;
    Res<std::size_t> unit_variant(std::span<const std::string_view> names) override;
    Error invalid_type(std::string_view expected) override;
    Error fix(Error e) override;

   private:
    std::optional<char> ws();
    Pos pos_at(std::size_t index) const;
    Error err_here(std::string_view msg) const;
    Error err_peek(std::string_view msg) const;
    Res<void> ident(std::string_view rest);
    Res<Number> parse_number();
    Res<std::string_view> parse_string(std::vector<char, secret::WipingAllocator<char>>& scratch);
    Res<void> enter_container();
    void leave_container();
    Res<void> parse_any(Value* out);

    std::string_view in_;
    std::size_t i_ = 0;
    int depth_left_ = 128;
    std::vector<bool> first_;
    std::vector<char, secret::WipingAllocator<char>> scratch_;
    std::vector<char, secret::WipingAllocator<char>> key_scratch_;
};

class ValueSource final : public Source {
   public:
    explicit ValueSource(const Value& root) : cur_(&root) {}

    Res<Kind> peek() override;
    Res<bool> take_null() override;
    Res<bool> boolean(std::string_view expected) override;
    Res<Number> number(std::string_view expected) override;
    Res<std::string_view> string(std::string_view expected) override;
    Res<void> begin_array(std::string_view expected) override;
    Res<bool> next_element() override;
    Res<void> end_array() override;
    void end_array_after_error() override {}
    Res<void> begin_object(std::string_view expected) override;
    Res<std::optional<std::string_view>> next_key() override;
    Res<void> enter_value() override { return {}; }
    Res<void> end_object() override;
    void end_object_after_error() override {}
    Res<void> skip() override { return check_depth(*cur_); }
    Res<Value> any() override;
    Res<std::size_t> unit_variant(std::span<const std::string_view> names) override;
    Error invalid_type(std::string_view expected) override;
    Error fix(Error e) override { return e; }

   private:
    struct Frame {
        const Value* container;
        std::size_t index = 0;
        Value::const_iterator it;
    };
    // Nesting limit of the text reader: open containers plus those inside `v`.
    Res<void> check_depth(const Value& v) const;

    const Value* cur_;
    std::vector<Frame> frames_;
};

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string", "sequence", "map"
std::string describe(const Value& v);

// ---- Writing ----------------------------------------------------------------

// A JSON string with the escaping rules; invalid UTF-8 is replaced by U+FFFD.
void write_string(std::string& out, std::string_view s);
// A JSON value, objects in ascending key order, compact.
void write_value(std::string& out, const Value& v);
std::string dump(const Value& v);

// JSON text to a `Value`, with the reader's rules (exactly one value, nesting limit, ...).
std::expected<Value, std::string> parse(std::string_view text);

// ---- Codecs -----------------------------------------------------------------

template <class T, class = void>
struct Codec;

// Records and enumerations are declared next to their types:
//   const json::RecordSpec& json_spec(const T*);
//   std::span<const std::string_view> json_enum_names(const E*);
struct RecordSpec;
template <class T>
concept JsonRecord = requires(const T* p) {
    { json_spec(p) } -> std::same_as<const RecordSpec&>;
};
template <class T>
concept JsonEnum = std::is_enum_v<T> && requires(const T* p) {
    { json_enum_names(p) } -> std::same_as<std::span<const std::string_view>>;
};

template <>
struct Codec<std::string> {
    static Res<void> read(Source& src, std::string& out);
    static void write(std::string& out, const std::string& v) { write_string(out, v); }
    static Value value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<secret::SecretString> {
    static Res<void> read(Source& src, secret::SecretString& out);
    static void write(std::string& out, const secret::SecretString& v) { write_string(out, v.view()); }
    static Value value(const secret::SecretString& v) { return Value(std::string(v.view())); }
};

// Any JSON value, as it is.
template <>
struct Codec<Value> {
    static Res<void> read(Source& src, Value& out) {
        auto v = src.any();
        if (!v) return std::unexpected(v.error());
        out = std::move(*v);
        return {};
    }
    static void write(std::string& out, const Value& v) { write_value(out, v); }
    static Value value(const Value& v) { return v; }
};

template <>
struct Codec<bool> {
    static Res<void> read(Source& src, bool& out);
    static void write(std::string& out, bool v) { out += v ? "true" : "false"; }
    static Value value(bool v) { return Value(v); }
};

// Whole numbers within the width only; a fraction or exponent is the wrong type.
Res<std::uint64_t> read_unsigned(Source& src, std::uint64_t max, std::string_view name);
Res<std::int64_t> read_signed(Source& src, std::int64_t min, std::int64_t max, std::string_view name);

template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>)
        return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>)
        return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>)
        return "i32";
    else
        return "i64";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static Res<void> read(Source& src, T& out) {
        if constexpr (std::is_unsigned_v<T>) {
            auto v = read_unsigned(src, std::numeric_limits<T>::max(), int_name<T>());
            if (!v) return std::unexpected(v.error());
            out = static_cast<T>(*v);
        } else {
            auto v =
                read_signed(src, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), int_name<T>());
            if (!v) return std::unexpected(v.error());
            out = static_cast<T>(*v);
        }
        return {};
    }
    static void write(std::string& out, T v) { out += std::to_string(v); }
    static Value value(T v) {
        if constexpr (std::is_unsigned_v<T>)
            return Value(static_cast<std::uint64_t>(v));
        else
            return Value(static_cast<std::int64_t>(v));
    }
};

template <>
struct Codec<time::UtcInstant> {
    static Res<void> read(Source& src, time::UtcInstant& out);
    static void write(std::string& out, const time::UtcInstant& v) {
        out.push_back('"');
        time::append_rfc3339(out, v);
        out.push_back('"');
    }
    static Value value(const time::UtcInstant& v) { return Value(time::format_rfc3339(v)); }
};

template <class T>
struct Codec<std::optional<T>> {
    static Res<void> read(Source& src, std::optional<T>& out) {
        auto is_null = src.take_null();
        if (!is_null) return std::unexpected(is_null.error());
        if (*is_null) {
            out.reset();
            return {};
        }
        out.emplace();
        return Codec<T>::read(src, *out);
    }
    static void write(std::string& out, const std::optional<T>& v) {
        if (v)
            Codec<T>::write(out, *v);
        else
            out += "null";
    }
    static Value value(const std::optional<T>& v) { return v ? Codec<T>::value(*v) : Value(nullptr); }
};

// A large array of records in JSON text is split into its elements and read on several threads.
// False, with nothing consumed and `out` in any state, when the next value is no such array or
// any element fails to read: the caller then reads it in one pass, which gives the exact error.
bool read_records_in_parallel(Source& src, void* out, void (*resize)(void*, std::size_t),
                              Res<void> (*read_at)(Source&, void*, std::size_t));

// A long array of records written on several threads, each writing runs of elements into texts
// of its own that are then joined in order: the same text as one pass writes. False, with `out`
// untouched, when the array is too short to be worth it or a run could not be written (the
// caller then writes it in one pass).
bool write_records_in_parallel(std::string& out, const void* list, std::size_t count,
                               void (*write_at)(std::string&, const void*, std::size_t));

template <class T>
struct Codec<std::vector<T>> {
    static Res<void> read(Source& src, std::vector<T>& out) {
        if constexpr (JsonRecord<T>) {
            if (read_records_in_parallel(src, &out, &resize_for, &read_at)) return {};
        }
        if (auto r = src.begin_array("a sequence"); !r) return r;
        out.clear();
        for (;;) {
            auto more = src.next_element();
            if (!more) return fail(src, more.error());
            if (!*more) break;
            T item{};
            if (auto r = Codec<T>::read(src, item); !r) return fail(src, r.error());
            out.push_back(std::move(item));
        }
        return src.end_array();
    }
    static void write(std::string& out, const std::vector<T>& v) {
        if constexpr (JsonRecord<T>) {
            if (write_records_in_parallel(out, &v, v.size(), &write_at)) return;
        }
        out.push_back('[');
        for (std::size_t k = 0; k < v.size(); ++k) {
            if (k != 0) out.push_back(',');
            Codec<T>::write(out, v[k]);
        }
        out.push_back(']');
    }
    static Value value(const std::vector<T>& v) {
        Value arr = Value::array();
        for (const auto& item : v) arr.push_back(Codec<T>::value(item));
        return arr;
    }

   private:
    static Res<void> fail(Source& src, Error e) {
        src.end_array_after_error();
        return std::unexpected(src.fix(std::move(e)));
    }
    static void resize_for(void* out, std::size_t n) {
        auto& v = *static_cast<std::vector<T>*>(out);
        v.clear();
        v.resize(n);
    }
    static void write_at(std::string& out, const void* list, std::size_t k) {
        Codec<T>::write(out, (*static_cast<const std::vector<T>*>(list))[k]);
    }
    static Res<void> read_at(Source& src, void* out, std::size_t k) {
        return Codec<T>::read(src, (*static_cast<std::vector<T>*>(out))[k]);
    }
};

// ---- Records ------------------------------------------------------------------

enum class Presence {
    Required,   // missing key: error; positional element must be present
    Optional,   // missing key: none; positional element must be present (null allowed)
    Defaulted,  // missing key or trailing element: the default
};

struct FieldSpec {
    std::string_view key;
    Presence presence;
    Res<void> (*read)(Source&, void*);
    void (*write)(std::string&, const void*);
    Value (*value)(const void*);
    void (*reset)(void*);  // gives the field its value for an absent key
};

struct RecordSpec {
    std::string name;                 // "VaultEntry"
    std::string expected;             // "struct VaultEntry"
    std::string positional_expected;  // "struct VaultEntry with 18 elements"
    std::vector<FieldSpec> fields;
    bool positional = true;
    // Records that keep unrecognised keys expose their map.
    ExtraMap* (*extra)(void*) = nullptr;
    const ExtraMap* (*extra_const)(const void*) = nullptr;
};

Res<void> read_record(Source& src, void* record, const RecordSpec& spec);
void write_record(std::string& out, const void* record, const RecordSpec& spec);
Value record_value(const void* record, const RecordSpec& spec);

template <auto M>
struct MemberOf;
template <class R, class T, T R::* M>
struct MemberOf<M> {
    using Record = R;
    using Type = T;
};

namespace detail {
template <auto M>
FieldSpec make_field(std::string_view key, Presence presence, void (*reset)(void*)) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    return FieldSpec{
        key,
        presence,
        +[](Source& src, void* r) -> Res<void> { return Codec<T>::read(src, static_cast<R*>(r)->*M); },
        +[](std::string& out, const void* r) { Codec<T>::write(out, static_cast<const R*>(r)->*M); },
        +[](const void* r) -> Value { return Codec<T>::value(static_cast<const R*>(r)->*M); },
        reset,
    };
}
}  // namespace detail

template <auto M>
FieldSpec required(std::string_view key) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    return detail::make_field<M>(key, Presence::Required, +[](void* r) { static_cast<R*>(r)->*M = T{}; });
}

template <auto M>
FieldSpec optional(std::string_view key) {
    using R = typename MemberOf<M>::Record;
    return detail::make_field<M>(key, Presence::Optional, +[](void* r) { (static_cast<R*>(r)->*M).reset(); });
}

// Absent: the member type's default, or what `Default()` returns.
template <auto M, auto Default = nullptr>
FieldSpec defaulted(std::string_view key) {
    using R = typename MemberOf<M>::Record;
    using T = typename MemberOf<M>::Type;
    if constexpr (std::is_same_v<decltype(Default), std::nullptr_t>) {
        return detail::make_field<M>(
            key, Presence::Defaulted, +[](void* r) { static_cast<R*>(r)->*M = T{}; });
    } else {
        return detail::make_field<M>(
            key, Presence::Defaulted, +[](void* r) { static_cast<R*>(r)->*M = Default(); });
    }
}

template <class R>
RecordSpec record(std::string name, std::vector<FieldSpec> fields, bool positional = true) {
    RecordSpec spec;
    spec.expected = "struct " + name;
    spec.positional_expected = spec.expected + " with " + std::to_string(fields.size()) +
                               (fields.size() == 1 ? " element" : " elements");
    spec.name = std::move(name);
    spec.fields = std::move(fields);
    spec.positional = positional;
    return spec;
}

// A record without positional form that keeps its unrecognised keys in `extra`.
template <class R, ExtraMap R::* Extra>
RecordSpec record_with_extra(std::string name, std::vector<FieldSpec> fields) {
    RecordSpec spec = record<R>(std::move(name), std::move(fields), false);
    spec.extra = +[](void* r) -> ExtraMap* { return &(static_cast<R*>(r)->*Extra); };
    spec.extra_const = +[](const void* r) -> const ExtraMap* { return &(static_cast<const R*>(r)->*Extra); };
    return spec;
}

template <JsonRecord R>
struct Codec<R> {
    static Res<void> read(Source& src, R& out) {
        return read_record(src, &out, json_spec(static_cast<const R*>(nullptr)));
    }
    static void write(std::string& out, const R& v) {
        write_record(out, &v, json_spec(static_cast<const R*>(nullptr)));
    }
    static Value value(const R& v) { return record_value(&v, json_spec(static_cast<const R*>(nullptr))); }
};

template <JsonEnum E>
struct Codec<E> {
    static std::span<const std::string_view> names() {
        return json_enum_names(static_cast<const E*>(nullptr));
    }
    static Res<void> read(Source& src, E& out) {
        auto idx = src.unit_variant(names());
        if (!idx) return std::unexpected(idx.error());
        out = static_cast<E>(*idx);
        return {};
    }
    static void write(std::string& out, E v) { write_string(out, names()[static_cast<std::size_t>(v)]); }
    static Value value(E v) { return Value(std::string(names()[static_cast<std::size_t>(v)])); }
};

// ---- Entry points ---------------------------------------------------------------

template <class T>
std::expected<T, std::string> from_text(std::string_view text) {
    TextSource src(text);
    T out{};
    if (auto r = Codec<T>::read(src, out); !r) return std::unexpected(r.error().to_string());
    if (auto r = src.finish(); !r) return std::unexpected(r.error().to_string());
    return out;
}

template <class T>
std::expected<T, std::string> from_value(const Value& v) {
    ValueSource src(v);
    T out{};
    if (auto r = Codec<T>::read(src, out); !r) return std::unexpected(r.error().to_string());
    return out;
}

template <class T>
void append_text(std::string& out, const T& v) {
    Codec<T>::write(out, v);
}

template <class T>
std::string to_text(const T& v) {
    std::string out;
    Codec<T>::write(out, v);
    return out;
}

template <class T>
Value to_value(const T& v) {
    return Codec<T>::value(v);
}

}  // namespace kelvo_core::json
