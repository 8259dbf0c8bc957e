#include "platform/foundation/JsonReader.hpp"

#include <new>

namespace tessary::foundation {

namespace {

using nlohmann::json;

constexpr std::string_view kIdKey = "id";

/// Builds the value with nlohmann's own DOM builder, refusing deep nesting before the
/// builder sees it and noting the raw text of a floating-point "id".
class BoundedSax {
public:
    explicit BoundedSax(json& result) : dom_(result, /*allow_exceptions=*/false) {}

    bool null() { return scalar() && dom_.null(); }
    bool boolean(bool value) { return scalar() && dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return scalar() && dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar() && dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const std::string& text) {
        if (idValueNext_ && depth_ == 1) rawId_ = text;
        return scalar() && dom_.number_float(value, text);
    }
    bool string(std::string& value) { return scalar() && dom_.string(value); }
    bool binary(json::binary_t& value) { return scalar() && dom_.binary(value); }
    bool start_object(std::size_t size) { return open() && dom_.start_object(size); }
    bool key(std::string& name) {
        if (depth_ == 1) {
            idValueNext_ = name == kIdKey;
            // A member "id" appearing again replaces the earlier one, as it does in the value.
            if (idValueNext_) rawId_.reset();
        }
        return dom_.key(name);
    }
    bool end_object() {
        --depth_;
        return dom_.end_object();
    }
    bool start_array(std::size_t size) { return open() && dom_.start_array(size); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& error) {
        return dom_.parse_error(position, token, error);
    }

    bool failed() const { return dom_.is_errored(); }
    std::optional<std::string> takeRawId() { return std::move(rawId_); }

private:
    bool scalar() {
        if (depth_ == 1) idValueNext_ = false;
        return ++values_ <= kMaxJsonValues;
    }
    bool open() {
        if (depth_ == 1) idValueNext_ = false;
        return ++values_ <= kMaxJsonValues && ++depth_ <= kMaxJsonDepth;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    std::size_t depth_ = 0;
    std::size_t values_ = 0;
    bool idValueNext_ = false;
    std::optional<std::string> rawId_;
};

}  // namespace

std::optional<JsonObjectText> readJsonObject(std::string_view bytes) {
    // The parser takes a NUL byte for the end of its input and would accept whatever came
    // before it. A NUL can never be part of JSON text (inside a string it would have to be
    // escaped), so any text holding one is refused as a whole.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    try {
        json value;
        BoundedSax sax(value);
        const bool ok =
            json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::detail::input_format_t::json,
                            /*strict=*/true);
        if (!ok || sax.failed() || !value.is_object()) return std::nullopt;
        return JsonObjectText{std::move(value), sax.takeRawId()};
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace tessary::foundation
