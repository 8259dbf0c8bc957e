/*
 * Turns a TextRun into a pango layout and measures it in points. The constructor sets up one
 * unhinted context and settles a family for each font design; later calls only look it up.
 * makeLayout builds on plainLayout and, when a run wants tabular digits that its face lacks, lets
 * padDigits even them out. measure goes through makeLayout too, so a text is measured with the
 * same line breaks and digit widths it is drawn with, and keeps the size under the key from
 * runKey. Pango counts in integer units of 1/PANGO_SCALE point, so lengths are multiplied on the
 * way in and divided on the way out.
 */
#include "platform/widgetkit/render/TextMeasurer.hpp"

#include <pango/pangocairo.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tessary::widgetkit::render {

void GObjectUnref::operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
}

namespace {

constexpr double kLayoutResolution = 72.0;  // one point per device unit
constexpr const char kTabularDigitsFeature[] = "tnum";
constexpr const char kWordJoiner[] = "\u2060";
constexpr std::size_t kLargestCache = 4096;  // measured runs kept; one widget needs ~100

// Reports the family pango really loaded, which may differ from the one asked for. The name
// belongs to the description, so it is copied before the description is freed. A null font gives
// an empty string, which chooseFamily takes as no match.
std::string familyOfLoadedFont(PangoFont* font) {
    if (font == nullptr) return {};
    PangoFontDescription* described = pango_font_describe(font);
    std::string family =
        pango_font_description_get_family(described) ? pango_font_description_get_family(described) : "";
    pango_font_description_free(described);
    return family;
}

// Pango answers a request for a missing family with the closest face it has, so a font coming back
// does not prove that the family is installed; callers compare the names afterwards. The size has
// no bearing on that comparison.
GObjectPtr<PangoFont> loadFont(PangoFontMap* map, PangoContext* context, const std::string& family) {
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family.c_str());
    pango_font_description_set_absolute_size(desc, 12 * PANGO_SCALE);
    GObjectPtr<PangoFont> font(pango_font_map_load_font(map, context, desc));
    pango_font_description_free(desc);
    return font;
}

bool sameFamily(const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

const char* designName(FontDesign design) {
    switch (design) {
        case FontDesign::Rounded:
            return "rounded";
        case FontDesign::Monospaced:
            return "monospaced";
        case FontDesign::Serif:
            return "serif";
        case FontDesign::Default:
            break;
    }
    return "default";
}

// Every field of the run goes into the key, because two runs with one key share one measured size:
// a new field that affects the layout must be added here. Numbers are rounded, so widths that
// differ by less than about 0.0001 point may share an entry. The text comes last, where a bar
// inside it cannot be mistaken for a separator.
std::string runKey(const TextRun& run) {
    char numbers[160];
    std::snprintf(numbers, sizeof numbers, "%.4f|%d|%d|%d|%.5f|%d|%.4f|%d|%.4f", run.font.pointSize,
                  static_cast<int>(run.font.weight), static_cast<int>(run.font.design),
                  run.tabularDigits ? 1 : 0, run.scale, static_cast<int>(run.mode), run.width,
                  static_cast<int>(run.alignment), run.height.value_or(-1.0));
    return std::string(numbers) + "|" + run.text;
}

}  // namespace

// The context is made from the font map, and choosing families needs both, so the order of these
// steps is fixed. The options and the resolution are set before the first font is loaded, so the
// faces are looked up under the settings used later.
TextMeasurer::TextMeasurer() : fontMap_(pango_cairo_font_map_new()) {
    context_.reset(pango_font_map_create_context(fontMap_.get()));
    cairo_font_options_t* options = cairo_font_options_create();
    // Unhinted metrics make a text exactly as wide at 2x as at 1x.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context_.get(), options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context_.get(), kLayoutResolution);
    // With rounding on, glyphs would snap to whole units and the error would add up along a line.
    // Fractional positions keep the width nearly proportional to the size, so a run at scale 0.5
    // is about half as wide as at 1.0.
    pango_context_set_round_glyph_positions(context_.get(), FALSE);

    for (FontDesign design :
         {FontDesign::Default, FontDesign::Rounded, FontDesign::Monospaced, FontDesign::Serif}) {
        families_[design] = chooseFamily(design, designName(design));
    }
    GObjectPtr<PangoFont> symbols = loadFont(fontMap_.get(), context_.get(), kSymbolFontFamily);
    // Only the icon font itself will do: a substitute face may hold unrelated glyphs, or none, at
    // the same code points. Otherwise symbolFont_ stays null, and hasSymbolGlyph answers false for
    // every code point.
    if (sameFamily(familyOfLoadedFont(symbols.get()), kSymbolFontFamily)) {
        symbolFont_ = std::move(symbols);
    } else {
        notes_.push_back(std::string("symbol font '") + kSymbolFontFamily +
                         "' is not installed; symbols are drawn as placeholder boxes");
    }
}

TextMeasurer::~TextMeasurer() = default;

// Walks the preferred families in order and takes the first that loads under its own name. The
// list must not be empty, since its first entry serves as the last resort and is named in the
// notes.
std::string TextMeasurer::chooseFamily(FontDesign design, const char* name) {
    const std::vector<std::string>& wanted = preferredFamilies(design);
    for (const std::string& family : wanted) {
        GObjectPtr<PangoFont> font = loadFont(fontMap_.get(), context_.get(), family);
        if (sameFamily(familyOfLoadedFont(font.get()), family)) {
            // Comparing addresses tells whether this is the first choice; a later entry means a
            // fallback, which is noted once.
            if (&family != &wanted.front()) {
                notes_.push_back("font '" + wanted.front() + "' for the " + name +
                                 " design is not installed; using '" + family + "'");
            }
            return family;
        }
    }
    // None of the families is installed. The preferred name is kept, so pango substitutes a face
    // whenever it is used; loading it here only finds out which face that is, for the note.
    GObjectPtr<PangoFont> font = loadFont(fontMap_.get(), context_.get(), wanted.front());
    std::string used = familyOfLoadedFont(font.get());
    notes_.push_back("font '" + wanted.front() + "' for the " + name + " design is not installed; using '" +
                     (used.empty() ? std::string("the system default") : used) + "'");
    return wanted.front();
}

const std::string& TextMeasurer::familyFor(FontDesign design) const { return families_.at(design); }

bool TextMeasurer::hasSymbolGlyph(char32_t codepoint) const {
    return symbolFont_ != nullptr && pango_font_has_char(symbolFont_.get(), static_cast<gunichar>(codepoint));
}

GObjectPtr<PangoLayout> TextMeasurer::makeLayout(const TextRun& run) const {
    GObjectPtr<PangoLayout> layout = plainLayout(run);
    if (run.tabularDigits && !hasTabularFigures(run.font.design)) padDigits(layout.get(), run);
    return layout;
}

// Sets ten ones and ten eights with the tabular feature on and compares their widths: a face that
// honours the feature, or has equal digits anyway, gives the same total. Tested once per design,
// at 20 points and regular weight, and the answer then holds for other sizes and weights.
bool TextMeasurer::hasTabularFigures(FontDesign design) const {
    auto found = tabularFigures_.find(design);
    if (found != tabularFigures_.end()) return found->second;
    TextRun ones;
    ones.text = "1111111111";
    ones.font = ResolvedFont{20, FontWeight::Regular, design};
    ones.tabularDigits = true;
    TextRun eights = ones;
    eights.text = "8888888888";
    PangoRectangle a{}, b{};
    // This has to be plainLayout: makeLayout would call back into this method before the answer is
    // stored.
    pango_layout_get_extents(plainLayout(ones).get(), nullptr, &a);
    pango_layout_get_extents(plainLayout(eights).get(), nullptr, &b);
    bool tabular = a.width == b.width;
    tabularFigures_[design] = tabular;
    return tabular;
}

// Rewrites the text and attributes of a layout made by plainLayout for the same run. Width,
// wrapping and ellipsis settings stay as they were, so lines are broken with the padded digits.
void TextMeasurer::padDigits(PangoLayout* layout, const TextRun& run) const {
    // Byte positions below are the run's own; a repaired string has others.
    if (!g_utf8_validate(run.text.data(), static_cast<gssize>(run.text.size()), nullptr)) return;
    // The single digits are measured in the run's own font and scale, but without the tabular
    // feature and on one line, so that no width limit can cut or wrap them. The text is cleared
    // before the key is made, so runs that differ only in their string share the ten advances.
    TextRun digit = run;
    digit.tabularDigits = false;
    digit.mode = TextRun::Mode::SingleLine;
    digit.text.clear();
    std::string key = runKey(digit);
    std::vector<double>& advances = digitAdvances_[key];
    if (advances.empty()) {
        for (char d = '0'; d <= '9'; ++d) {
            digit.text.assign(1, d);
            PangoRectangle logical{};
            pango_layout_get_extents(plainLayout(digit).get(), nullptr, &logical);
            advances.push_back(static_cast<double>(logical.width));
        }
    }
    // Every digit takes the width of the zero, as tabular figures customarily do: the
    // narrower ones are padded and the few wider ones tightened.
    const double figure = advances[0];
    // Word joiners (invisible, zero width) at both ends keep every digit off the line's
    // edges, where pango would drop half of its spacing.
    std::string text = std::string(kWordJoiner) + run.text + kWordJoiner;
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    // The joiner takes three bytes in UTF-8, so attribute positions move by three: in "a1" the
    // digit at byte 1 is covered by the range 4 to 5.
    const std::size_t shift = std::char_traits<char>::length(kWordJoiner);
    PangoAttrList* attributes = pango_layout_get_attributes(layout);
    // The list returned belongs to the layout, so a copy is extended and set anew. It still holds
    // the tabular feature and, for wrapped text, the hyphen setting.
    attributes = attributes ? pango_attr_list_copy(attributes) : pango_attr_list_new();
    for (std::size_t i = 0; i < run.text.size(); ++i) {
        char c = run.text[i];
        // Scanning bytes is enough: digits are single bytes in UTF-8, and the bytes of longer
        // characters lie outside their range.
        if (c < '0' || c > '9') continue;
        // In pango units, as letter spacing expects. With a zero of 7000 and a one of 5000, the
        // one gets 2000 extra; a digit of 7200 gets -200.
        double extra = figure - advances[static_cast<std::size_t>(c - '0')];
        if (extra == 0) continue;
        PangoAttribute* spacing = pango_attr_letter_spacing_new(static_cast<int>(extra));
        spacing->start_index = static_cast<guint>(i + shift);
        spacing->end_index = static_cast<guint>(i + shift + 1);
        pango_attr_list_insert(attributes, spacing);
    }
    pango_layout_set_attributes(layout, attributes);
    pango_attr_list_unref(attributes);
}

// Builds the layout without digit padding, which lets hasTabularFigures and padDigits see a face's
// natural advances. Text and attributes hold for the whole string; the mode decides about width,
// height and alignment.
GObjectPtr<PangoLayout> TextMeasurer::plainLayout(const TextRun& run) const {
    GObjectPtr<PangoLayout> layout(pango_layout_new(context_.get()));
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, familyFor(run.font.design).c_str());
    pango_font_description_set_weight(desc, static_cast<PangoWeight>(numericWeight(run.font.weight)));
    // An absolute size is taken in device units and ignores the resolution. A 20 point font at
    // scale 0.75 becomes 15 units, given to pango as 15 * PANGO_SCALE.
    pango_font_description_set_absolute_size(desc, run.font.pointSize * run.scale * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), desc);
    pango_font_description_free(desc);
    if (run.tabularDigits || run.mode == TextRun::Mode::Wrap) {
        PangoAttrList* attributes = pango_attr_list_new();
        if (run.tabularDigits)
            pango_attr_list_insert(attributes, pango_attr_font_features_new(kTabularDigitsFeature));
        // A word too long for its line is broken between characters, with no hyphen added:
        // the text shows only what is in the data.
        if (run.mode == TextRun::Mode::Wrap)
            pango_attr_list_insert(attributes, pango_attr_insert_hyphens_new(FALSE));
        pango_layout_set_attributes(layout.get(), attributes);
        pango_attr_list_unref(attributes);
    }
    if (g_utf8_validate(run.text.data(), static_cast<gssize>(run.text.size()), nullptr)) {
        pango_layout_set_text(layout.get(), run.text.c_str(), static_cast<int>(run.text.size()));
    } else {
        // Pango draws nothing at all for a malformed string; show what can be shown.
        gchar* valid = g_utf8_make_valid(run.text.data(), static_cast<gssize>(run.text.size()));
        pango_layout_set_text(layout.get(), valid, -1);
        g_free(valid);
    }
    switch (run.mode) {
        case TextRun::Mode::SingleLine:
            break;
        case TextRun::Mode::Ellipsize:
            pango_layout_set_width(layout.get(), static_cast<int>(run.width * PANGO_SCALE));
            pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
            break;
        case TextRun::Mode::Wrap:
            pango_layout_set_width(layout.get(), static_cast<int>(run.width * PANGO_SCALE));
            pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
            // Pango reads a negative height as a number of lines, hence the floor at zero, and
            // heeds a height only when ellipsizing is on. An infinite height sets no limit, like
            // an absent one.
            if (run.height && std::isfinite(*run.height)) {
                pango_layout_set_height(layout.get(),
                                        static_cast<int>(std::max(0.0, *run.height) * PANGO_SCALE));
                pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
            }
            pango_layout_set_alignment(layout.get(),
                                       run.alignment == TextAlignment::Center     ? PANGO_ALIGN_CENTER
                                       : run.alignment == TextAlignment::Trailing ? PANGO_ALIGN_RIGHT
                                                                                  : PANGO_ALIGN_LEFT);
            break;
    }
    return layout;
}

// Returns the size by value, so emptying the cache later cannot disturb a caller.
Size TextMeasurer::measure(const TextRun& run) {
    std::string key = runKey(run);
    if (auto found = cache_.find(key); found != cache_.end()) return found->second;
    GObjectPtr<PangoLayout> layout = makeLayout(run);
    PangoRectangle logical{};
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    Size size{static_cast<double>(logical.width) / PANGO_SCALE,
              static_cast<double>(logical.height) / PANGO_SCALE};
    // A character wider than the line cannot be broken, and pango then reports more than the width
    // asked for. With a width of 10 and a 12 point wide glyph, the result is 10, so a wrapped text
    // stays within its proposal.
    if (run.mode == TextRun::Mode::Wrap && size.width > run.width) size.width = run.width;
    // The live host draws new values for ever; start afresh rather than grow without end.
    if (cache_.size() >= kLargestCache) cache_.clear();
    cache_.emplace(std::move(key), size);
    return size;
}

}  // namespace tessary::widgetkit::render
