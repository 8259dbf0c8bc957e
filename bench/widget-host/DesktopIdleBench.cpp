// The desktop host's cost. Between changes it does nothing: no timer but the timeline's reload
// (every 5 minutes) and the snapshot folder's inotify descriptor; an exposed window is painted
// from its kept picture. So its cost is the work for one new snapshot, times how often one
// comes. Goals: under 0.5% of a core with a snapshot every 5 seconds, under 0.2% with nothing
// changing (one reload every 5 minutes). The counters give both shares; BM_RendererAlone is the
// renderer's own cost for the same three pictures, side by side.
#include <benchmark/benchmark.h>
#include <cairo.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "platform/foundation/Date.hpp"
#include "platform/widgetkit/render/WidgetRenderer.hpp"
#include "tools/tessary-widget-host/DesktopLayout.hpp"
#include "tools/tessary-widget-host/SnapshotWatch.hpp"
#include "widgets/TessaryWidgetBundle.hpp"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;
using widgetkit::render::Appearance;

constexpr double kSecondsBetweenSnapshots = 5;
constexpr double kSecondsBetweenReloads = 300;
constexpr double kScale = 2;

// A private Application Support folder holding the snapshot, as the application writes it.
struct SnapshotFolder {
    SnapshotFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessary-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        // The extension's line for every file it reads would drown the figures.
        ::setenv("TESSARY_LOG_LEVEL", "error", 0);
        ::setenv("XDG_DATA_HOME", folder.c_str(), 1);
        std::ifstream in(std::string(TESSARY_BENCH_SOURCE_DIR) + "/share/widgets/snapshot-full.json");
        snapshot = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
        write(50);
    }
    ~SnapshotFolder() { std::filesystem::remove_all(folder); }
    // A new file renamed into place.
    void write(double cpu) {
        snapshot["cpuUsage"] = cpu;
        std::ofstream(folder / ".partial") << snapshot.dump();
        std::filesystem::rename(folder / ".partial", file());
    }
    std::filesystem::path file() const { return folder / "widget_data.json"; }

    std::filesystem::path folder;
    nlohmann::json snapshot;
};

const widgets::TessaryWidgetBundle& bundle() {
    static const widgets::TessaryWidgetBundle b;
    return b;
}

// The view trees the host's windows show: each widget's timeline entry in the small family.
std::vector<widgetkit::ViewNode> askProviders() {
    std::vector<widgetkit::ViewNode> trees;
    for (const widgetkit::Widget* widget : bundle().widgets()) {
        widgetkit::TimelineContext context;
        context.family = widgetkit::WidgetFamily::SystemSmall;
        context.clock = &foundation::SystemWallClock::instance();
        widgetkit::EntryPtr entry;
        widget->provider().getTimeline(context, [&](widgetkit::Timeline timeline) {
            if (!timeline.entries.empty()) entry = timeline.entries.front();
        });
        if (!entry) entry = widget->provider().placeholder(context);
        trees.push_back(widget->content(*entry, {context.family, context.clock->now()}));
    }
    return trees;
}

// The pictures the windows are painted from, drawn as the host draws them.
void drawPictures(widgetkit::render::WidgetRenderer& renderer,
                  const std::vector<widgetkit::ViewNode>& trees) {
    const auto size = *widgetkit::render::widgetSize(widgetkit::WidgetFamily::SystemSmall);
    const widgethost::PixelRect pixels =
        widgethost::widgetPixelSize(widgetkit::WidgetFamily::SystemSmall, kScale);
    for (const widgetkit::ViewNode& tree : trees) {
        cairo_surface_t* picture =
            cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels.width, pixels.height);
        cairo_t* cr = cairo_create(picture);
        cairo_scale(cr, kScale, kScale);
        renderer.draw(cr, tree, size, {Appearance::Dark, kScale, widgetkit::render::kDefaultContentMargin});
        cairo_destroy(cr);
        cairo_surface_flush(picture);
        benchmark::DoNotOptimize(cairo_image_surface_get_data(picture));
        cairo_surface_destroy(picture);
    }
}

void reportShares(benchmark::State& state, Clock::duration spent) {
    const double perChange =
        std::chrono::duration<double>(spent).count() / static_cast<double>(state.iterations());
    state.counters["core_percent_snapshot_every_5s"] = perChange / kSecondsBetweenSnapshots * 100;
    state.counters["core_percent_nothing_changing"] = perChange / kSecondsBetweenReloads * 100;
}

// One new snapshot, as the host handles it: the inotify event read, the providers asked (each
// reads the file), the three pictures drawn. Writing the file is the application's cost.
void BM_DesktopNewSnapshot(benchmark::State& state) {
    SnapshotFolder folder;
    auto watch = widgethost::SnapshotWatch::open(folder.file());
    if (!watch) {
        state.SkipWithError(watch.error().message.c_str());
        return;
    }
    widgetkit::render::WidgetRenderer renderer;
    Clock::duration spent{};
    double cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        folder.write(cpu = cpu > 99 ? 0 : cpu + 1);
        state.ResumeTiming();
        const Clock::time_point start = Clock::now();
        if (!watch->drain()) state.SkipWithError("the new snapshot was not seen");
        drawPictures(renderer, askProviders());
        spent += Clock::now() - start;
    }
    reportShares(state, spent);
}
BENCHMARK(BM_DesktopNewSnapshot)->Unit(benchmark::kMillisecond);

// The renderer alone for the same three pictures, from trees made once.
void BM_RendererAlone(benchmark::State& state) {
    SnapshotFolder folder;
    widgetkit::render::WidgetRenderer renderer;
    const std::vector<widgetkit::ViewNode> trees = askProviders();
    Clock::duration spent{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        drawPictures(renderer, trees);
        spent += Clock::now() - start;
    }
    reportShares(state, spent);
}
BENCHMARK(BM_RendererAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
