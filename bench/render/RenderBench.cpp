// Time to lay out and draw one widget in one family at 2x, by widget and family; the
// goal is under 30 ms each.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/widgetkit/render/WidgetRenderer.hpp"
#include "widgets/TessaryTimelineProvider.hpp"
#include "widgets/TessaryWidgetBundle.hpp"

namespace {

using namespace tessary;
using widgetkit::render::Appearance;

widgets::WidgetSharedData record() {
    std::ifstream in(std::string(TESSARY_BENCH_SOURCE_DIR) + "/share/widgets/snapshot-full.json");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return widgets::WidgetSharedData::decode(bytes).value_or(widgets::WidgetSharedData::placeholder());
}

const widgets::TessaryWidgetBundle& bundle() {
    static const widgets::TessaryWidgetBundle b;
    return b;
}

widgetkit::ViewNode tree(int widgetIndex, widgetkit::WidgetFamily family) {
    static const widgets::WidgetSharedData data = record();
    widgets::TessaryEntry entry(data.lastUpdated, data);
    return bundle().widgets()[static_cast<std::size_t>(widgetIndex)]->content(entry,
                                                                              {family, data.lastUpdated});
}

const widgetkit::WidgetFamily kFamilies[] = {widgetkit::WidgetFamily::SystemSmall,
                                             widgetkit::WidgetFamily::SystemMedium,
                                             widgetkit::WidgetFamily::SystemLarge};

// Arguments: widget index (0 overview, 1 battery, 2 network), family index.
void BM_DrawWidget2x(benchmark::State& state) {
    widgetkit::render::WidgetRenderer renderer;
    auto family = kFamilies[state.range(1)];
    widgetkit::ViewNode root = tree(static_cast<int>(state.range(0)), family);
    auto size = *widgetkit::render::widgetSize(family);
    for (auto _ : state) {
        auto image =
            renderer.renderImage(root, size, {Appearance::Dark, 2, widgetkit::render::kDefaultContentMargin});
        benchmark::DoNotOptimize(image.rgba.data());
    }
    state.SetLabel(bundle().widgets()[static_cast<std::size_t>(state.range(0))]->kind() + "/" +
                   std::string(widgetkit::name(family)));
}
BENCHMARK(BM_DrawWidget2x)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The same with the PNG file written, as the host does.
void BM_WritePNG2x(benchmark::State& state) {
    widgetkit::render::WidgetRenderer renderer;
    auto family = kFamilies[state.range(1)];
    widgetkit::ViewNode root = tree(static_cast<int>(state.range(0)), family);
    auto size = *widgetkit::render::widgetSize(family);
    std::filesystem::path file = std::filesystem::temp_directory_path() / "tessary-render-bench.png";
    for (auto _ : state) {
        auto status = renderer.writePNG(
            root, size, {Appearance::Light, 2, widgetkit::render::kDefaultContentMargin}, file);
        benchmark::DoNotOptimize(status.ok);
    }
    std::filesystem::remove(file);
}
BENCHMARK(BM_WritePNG2x)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// Layout alone, with a warm text cache, for the largest tree.
void BM_LayoutOverviewLarge(benchmark::State& state) {
    widgetkit::render::WidgetRenderer renderer;
    widgetkit::ViewNode root = tree(0, widgetkit::WidgetFamily::SystemLarge);
    for (auto _ : state) {
        auto laid = renderer.layout(root, {364, 382}, widgetkit::render::kDefaultContentMargin);
        benchmark::DoNotOptimize(laid.children.size());
    }
}
BENCHMARK(BM_LayoutOverviewLarge)->Unit(benchmark::kMicrosecond);

// A renderer made afresh: font lookups and a cold text cache, as the host's first picture.
void BM_FirstPictureColdRenderer(benchmark::State& state) {
    widgetkit::ViewNode root = tree(0, widgetkit::WidgetFamily::SystemLarge);
    for (auto _ : state) {
        widgetkit::render::WidgetRenderer renderer;
        auto image = renderer.renderImage(root, {364, 382},
                                          {Appearance::Light, 2, widgetkit::render::kDefaultContentMargin});
        benchmark::DoNotOptimize(image.rgba.data());
    }
}
BENCHMARK(BM_FirstPictureColdRenderer)->Unit(benchmark::kMillisecond);

// One unbroken word of N characters as the battery health, drawn in the large battery widget
// with a cold text cache: the time should not grow with N, since only what fits the offered
// box is laid out.
void BM_LongUnbrokenHealth(benchmark::State& state) {
    widgets::WidgetSharedData data = record();
    data.batteryHealth.assign(static_cast<std::size_t>(state.range(0)), 'D');
    widgets::TessaryEntry entry(data.lastUpdated, data);
    widgetkit::ViewNode root =
        bundle().widgets()[1]->content(entry, {widgetkit::WidgetFamily::SystemLarge, data.lastUpdated});
    for (auto _ : state) {
        widgetkit::render::WidgetRenderer renderer;
        auto image = renderer.renderImage(root, {364, 382},
                                          {Appearance::Light, 2, widgetkit::render::kDefaultContentMargin});
        benchmark::DoNotOptimize(image.rgba.data());
    }
}
BENCHMARK(BM_LongUnbrokenHealth)->Arg(10)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
