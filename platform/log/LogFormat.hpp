#pragma once

// Compile-time check of a log format against the types of its arguments.
//
// A `FormatString<Args...>` can only be made from a constant format, and making it walks the
// format the way formatMessage() does (annotations such as "%{public}s" and "%{bool}d"
// included) and compares every conversion with the argument it will read. A mismatch stops
// the build in the constructor, at a call to one of the functions below whose name says what
// is wrong; the compiler's note points at the log call.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace tessary::log {

namespace format_check {

// What a conversion reads from the argument list.
enum class Kind { Int, Long, LongLong, IntMax, Size, PtrDiff, Double, LongDouble, CString, Pointer };

// What an argument can be read as; Unloggable for anything a C argument list cannot carry
// safely (class types such as std::string, arrays of anything but char, member pointers).
enum class ArgKind { Integer, Floating, LongDouble, CString, Pointer, Unloggable };

template <class T>
consteval ArgKind argKindOf() {
    using U = std::remove_cvref_t<std::decay_t<T>>;
    if constexpr (std::is_same_v<U, long double>) return ArgKind::LongDouble;
    if constexpr (std::is_floating_point_v<U>) return ArgKind::Floating;
    if constexpr (std::is_integral_v<U>) return ArgKind::Integer;
    if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) return ArgKind::CString;
    if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) return ArgKind::Pointer;
    return ArgKind::Unloggable;
}

template <class T>
consteval std::size_t argSizeOf() {
    using U = std::remove_cvref_t<std::decay_t<T>>;
    if constexpr (std::is_integral_v<U>) return sizeof(U);
    return 0;
}

struct Arg {
    ArgKind kind;
    std::size_t size;  // integers only
};

// Each is left undefined for constant evaluation on purpose: reaching one ends the build with
// its name in the error.
void log_format_has_more_conversions_than_arguments();
void log_format_has_fewer_conversions_than_arguments();
void log_format_argument_does_not_match_its_conversion();
void log_format_argument_type_cannot_be_logged();
void log_format_has_an_unknown_conversion();
void log_format_has_an_unclosed_annotation();
void log_format_ends_inside_a_conversion();

// Whether an argument can be read as `kind` without reading the wrong number of bytes or the
// wrong register class. Integers are matched by size, as a C argument list passes them:
// anything up to int is promoted to int; long and long long are both 8 bytes here.
constexpr bool fits(Kind kind, Arg arg) {
    switch (kind) {
        case Kind::Int:
            return arg.kind == ArgKind::Integer && arg.size <= sizeof(int);
        case Kind::Long:
            return arg.kind == ArgKind::Integer && arg.size == sizeof(long);
        case Kind::LongLong:
            return arg.kind == ArgKind::Integer && arg.size == sizeof(long long);
        case Kind::IntMax:
            return arg.kind == ArgKind::Integer && arg.size == sizeof(std::intmax_t);
        case Kind::Size:
            return arg.kind == ArgKind::Integer && arg.size == sizeof(std::size_t);
        case Kind::PtrDiff:
            return arg.kind == ArgKind::Integer && arg.size == sizeof(std::ptrdiff_t);
        case Kind::Double:
            return arg.kind == ArgKind::Floating;
        case Kind::LongDouble:
            return arg.kind == ArgKind::LongDouble;
        case Kind::CString:
            return arg.kind == ArgKind::CString;
        case Kind::Pointer:
            return arg.kind == ArgKind::Pointer || arg.kind == ArgKind::CString;
    }
    return false;
}

// What a conversion letter prints; the logger's formatter and this check read letters alike.
enum class Conversion { Integer, Floating, String, Pointer, Unknown };

constexpr Conversion classifyConversion(char letter) {
    switch (letter) {
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
            return Conversion::Integer;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return Conversion::Floating;
        case 's':
            return Conversion::String;
        case 'p':
            return Conversion::Pointer;
        default:
            return Conversion::Unknown;
    }
}

consteval bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Walks `format` and checks it against `args`; returns normally only when they agree.
consteval void check(std::string_view format, const Arg* args, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (args[i].kind == ArgKind::Unloggable) log_format_argument_type_cannot_be_logged();
    }
    std::size_t next = 0;
    auto take = [&](Kind kind) {
        if (next >= count) log_format_has_more_conversions_than_arguments();
        if (!fits(kind, args[next])) log_format_argument_does_not_match_its_conversion();
        ++next;
    };
    std::size_t i = 0;
    const std::size_t n = format.size();
    auto at = [&](std::size_t k) { return k < n ? format[k] : '\0'; };
    while (i < n) {
        if (format[i] != '%') {
            ++i;
            continue;
        }
        ++i;
        if (at(i) == '%') {
            ++i;
            continue;
        }
        if (at(i) == '{') {
            const std::size_t close = format.find('}', i);
            if (close == std::string_view::npos) log_format_has_an_unclosed_annotation();
            i = close + 1;
        }
        while (at(i) != '\0' && std::string_view("-+ #0'").find(at(i)) != std::string_view::npos) ++i;
        if (at(i) == '*') {
            take(Kind::Int);
            ++i;
        } else {
            while (isDigit(at(i))) ++i;
        }
        if (at(i) == '.') {
            ++i;
            if (at(i) == '*') {
                take(Kind::Int);
                ++i;
            } else {
                while (isDigit(at(i))) ++i;
            }
        }
        Kind integer = Kind::Int;
        bool longDouble = false;
        if (at(i) == 'h' && at(i + 1) == 'h') {
            i += 2;
        } else if (at(i) == 'l' && at(i + 1) == 'l') {
            integer = Kind::LongLong;
            i += 2;
        } else if (at(i) == 'h') {
            ++i;
        } else if (at(i) == 'l') {
            integer = Kind::Long;
            ++i;
        } else if (at(i) == 'j') {
            integer = Kind::IntMax;
            ++i;
        } else if (at(i) == 'z') {
            integer = Kind::Size;
            ++i;
        } else if (at(i) == 't') {
            integer = Kind::PtrDiff;
            ++i;
        } else if (at(i) == 'L') {
            longDouble = true;
            ++i;
        }
        const char conversion = at(i);
        if (conversion == '\0') log_format_ends_inside_a_conversion();
        ++i;
        switch (classifyConversion(conversion)) {
            case Conversion::Integer:
                take(integer);
                break;
            case Conversion::Floating:
                take(longDouble ? Kind::LongDouble : Kind::Double);
                break;
            case Conversion::String:
                take(Kind::CString);
                break;
            case Conversion::Pointer:
                take(Kind::Pointer);
                break;
            case Conversion::Unknown:
                log_format_has_an_unknown_conversion();
        }
    }
    if (next < count) log_format_has_fewer_conversions_than_arguments();
}

}  // namespace format_check

/// A log format checked at compile time against the argument types `Args`. Made implicitly
/// from a constant string at the call, so `log.info("%{public}s at %ld", name, value)` is
/// checked where it is written; a format built at run time does not compile.
template <class... Args>
class FormatString {
public:
    template <class Text>
    requires std::is_convertible_v<const Text&, const char*>
    consteval FormatString(const Text& text) : text_(text) {
        constexpr format_check::Arg args[sizeof...(Args) + 1] = {
            {format_check::argKindOf<Args>(), format_check::argSizeOf<Args>()}...,
            {format_check::ArgKind::Integer, 0}};
        format_check::check(std::string_view(text), args, sizeof...(Args));
    }

    const char* c_str() const { return text_; }

private:
    const char* text_;
};

}  // namespace tessary::log
