// tessary-widget-host desktop: the widgets on the desktop. One borderless window per entry of
// the layout, drawn by the same renderer as the pictures, below other windows and on every
// workspace; redrawn at the timeline's reload time and within a second of a new snapshot.
#include <glib-unix.h>
#include <gtk-layer-shell.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include "platform/base/Version.hpp"
#include "platform/log/Logger.hpp"
#include "tools/tessary-widget-host/DesktopInstance.hpp"
#include "tools/tessary-widget-host/DesktopLayout.hpp"
#include "tools/tessary-widget-host/GalleryRender.hpp"
#include "tools/tessary-widget-host/HostCommand.hpp"
#include "tools/tessary-widget-host/HostOptions.hpp"
#include "tools/tessary-widget-host/SnapshotWatch.hpp"
#include "tools/tessary-widget-host/WidgetHostSession.hpp"

namespace tessary::widgethost {
namespace {

using widgetkit::render::Appearance;
using Steady = std::chrono::steady_clock;

constexpr const char kDesktopCommand[] = "desktop";
constexpr const char kLayerNamespace[] = "tessary-widgets";
constexpr const char kAuto[] = "auto";
// A timeline without a reload time, or one in the past, must neither spin nor stall.
constexpr std::chrono::seconds kDesktopShortestWait{1};
constexpr std::chrono::seconds kDesktopLongestWait{3600};
constexpr std::chrono::minutes kDesktopWaitWithoutReloadTime{5};
// A press that moves less than this many pixels is a click, not a drag.
constexpr double kDragThreshold = 3;

constexpr char kLogShowing[] = "desktop: showing %d widgets (layout %{public}s)";
constexpr char kLogDrew[] = "desktop: drew %{public}s %{public}s, drawing %d";
constexpr char kLogSnapshotChanged[] = "desktop: the snapshot changed; drawing again";
constexpr char kLogSaved[] = "desktop: layout saved to %{public}s";
constexpr char kLogLastRemoved[] = "desktop: the last widget was removed; quitting";
constexpr char kLogAskedToShow[] = "desktop: asked to show the widgets";

const log::Logger& desktopLog() {
    static const log::Logger logger(kAppBundleIdentifier, "WidgetDesktop");
    return logger;
}

enum class AppearanceChoice { Light, Dark, Automatic };

// Names match exactly and in lower case: "dark" gives Dark, while "Dark" gives nothing and the
// caller reports it.
std::optional<AppearanceChoice> appearanceChoiceNamed(const std::string& name) {
    if (name == "light") return AppearanceChoice::Light;
    if (name == "dark") return AppearanceChoice::Dark;
    if (name == kAuto) return AppearanceChoice::Automatic;
    return std::nullopt;
}

constexpr char kInterfaceSchema[] = "org.gnome.desktop.interface";
constexpr char kColorSchemeKey[] = "color-scheme";

// GNOME's interface settings when installed with the colour-scheme key (other desktops set it
// too), else nothing. Kept for the process, so changes are signalled.
GSettings* interfaceSettings() {
    // The lambda runs once, on the first call. A null result is kept too, so a schema installed
    // later goes unnoticed until a restart.
    static GSettings* settings = [] {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        GSettingsSchema* schema =
            source ? g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE) : nullptr;
        GSettings* found = nullptr;
        if (schema != nullptr) {
            // g_settings_new() ends the process when the schema is not installed, and so does
            // reading a key the schema lacks; both are checked first.
            if (g_settings_schema_has_key(schema, kColorSchemeKey)) found = g_settings_new(kInterfaceSchema);
            g_settings_schema_unref(schema);
        }
        return found;
    }();
    return settings;
}

// What the desktop says about its colour scheme: the colour-scheme setting, else a dark GTK
// theme; light when it says nothing.
Appearance desktopAppearance() {
    bool dark = false;
    if (GSettings* settings = interfaceSettings()) {
        gchar* scheme = g_settings_get_string(settings, kColorSchemeKey);
        // Only prefer-dark settles the question here; another value, such as default, leaves it to
        // the GTK theme below.
        dark = g_strcmp0(scheme, "prefer-dark") == 0;
        g_free(scheme);
    }
    if (!dark) {
        gboolean preferDark = FALSE;
        gchar* theme = nullptr;
        // The theme name comes back as a copy that has to be freed. A name such as Adwaita-dark
        // counts as dark by its suffix, even when the prefer-dark property is off.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &preferDark,
                     "gtk-theme-name", &theme, nullptr);
        dark = preferDark || (theme != nullptr && g_str_has_suffix(theme, "-dark"));
        g_free(theme);
    }
    return dark ? Appearance::Dark : Appearance::Light;
}

// What the command line asked for. An empty layout stands for the default path, which runDesktop()
// fills in before the host is made; an empty scale stands for the display's own factor, looked up
// in run().
struct DesktopOptions {
    SessionOptions session;
    std::optional<std::filesystem::path> layout;
    AppearanceChoice appearance = AppearanceChoice::Automatic;
    std::optional<double> scale;
};

class DesktopHost;

// One widget on the desktop: its place, its window and the view tree it shows.
struct DesktopWindow {
    // The static GTK handlers receive only the DesktopWindow and reach the host through this, so
    // it is set before the window is made.
    DesktopHost* host = nullptr;
    DesktopPlacement place;
    // Not owned; it comes from the session's bundle. createWindow() and the refreshes dereference
    // it, so it must be set before them.
    const widgetkit::Widget* widget = nullptr;
    // Null until createWindow() runs. Its handlers hold the address of this struct, so they must
    // be gone before the struct is freed.
    GtkWidget* window = nullptr;
    // Kept after drawing, so paint() alone can apply a new appearance without asking the provider
    // again.
    std::optional<widgetkit::ViewNode> tree;
    // The tree drawn by the renderer, kept until the tree or the appearance changes: an
    // exposed window is painted from it without drawing again.
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> picture{nullptr,
                                                                               &cairo_surface_destroy};
    // A drag in progress: the pointer and the window's place when the button went down.
    bool pressed = false;
    // Set once the pointer has moved far enough and kept until the next press, so a drag that
    // returns near its start still moves the window and is saved.
    bool dragged = false;
    double pressX = 0;
    double pressY = 0;
    // Each move is added to this place and not to the last one, so rounding errors do not pile up.
    DesktopPlacement pressPlace;
};

// Owns the desktop windows and drives them from the GTK main loop. The timers and the snapshot
// watch lead to refresh(), which fetches view trees and has paint() turn them into pictures;
// onDraw() only copies a picture to the screen. Moving, resizing, adding or removing a widget
// changes the list or a place and then saves the layout. The handlers run in the main loop's
// thread, so the fields need no lock.
class DesktopHost {
public:
    DesktopHost(std::unique_ptr<WidgetHostSession> session, DesktopOptions options,
                std::filesystem::path layout)
        : session_(std::move(session)), options_(std::move(options)), layoutFile_(std::move(layout)) {}
    ~DesktopHost() {
        // These sources hold a plain pointer to this host, and the watch source polls the
        // descriptor of watch_, so they go before the fields do.
        for (guint source : {watchSource_, redrawTimer_, reloadTimer_})
            if (source != 0) g_source_remove(source);
        // The windows' handlers point at elements of windows_, so the windows are destroyed while
        // those still exist.
        for (auto& w : windows_)
            if (w->window) gtk_widget_destroy(w->window);
    }

    int run();
    void showAll();

private:
    static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer data);
    static gboolean onPress(GtkWidget* widget, GdkEventButton* event, gpointer data);
    static gboolean onMotion(GtkWidget* widget, GdkEventMotion* event, gpointer data);
    static gboolean onRelease(GtkWidget* widget, GdkEventButton* event, gpointer data);
    static gboolean onSnapshotEvent(gint fd, GIOCondition condition, gpointer data);
    static gboolean onRedrawDue(gpointer data);
    static gboolean onReloadDue(gpointer data);
    static void onDesktopSchemeChanged(gpointer data);
    void followDesktopScheme();

    void loadLayout();
    void createWindow(DesktopWindow& w);
    void placeWindow(DesktopWindow& w);
    void dragTo(DesktopWindow& w, double rootX, double rootY);
    void sizeWindow(DesktopWindow& w);
    void refresh();
    void refreshOne(DesktopWindow& w);
    void paint(DesktopWindow& w);
    void shapeWindow(DesktopWindow& w);
    void scheduleReload(std::optional<foundation::Date> next);
    void save();
    Appearance appearance() const;
    void popUpMenu(DesktopWindow& w, GdkEventButton* event);
    void addWidget(const std::string& kind);
    void removeWidget(DesktopWindow* w);
    std::vector<PixelRect> monitors() const;
    PixelRect primaryMonitor() const;

    // Declared before windows_ and so destroyed after it: the widget pointers there come from this
    // session's bundle.
    std::unique_ptr<WidgetHostSession> session_;
    DesktopOptions options_;
    widgetkit::render::WidgetRenderer renderer_;
    // Each element is allocated on its own, so its address holds while others come and go; GTK
    // handlers and menu choices keep that address.
    std::list<std::unique_ptr<DesktopWindow>> windows_;
    std::filesystem::path layoutFile_;
    double scale_ = 1;     // pixels per point of the pictures
    int deviceScale_ = 1;  // the display's pixels per GDK unit
    bool layerShell_ = false;
    bool composited_ = false;
    // Counts pictures copied to the screen, for the log only.
    int drawings_ = 0;
    // Empty when there is no snapshot source or it cannot be watched; redraws then depend on the
    // reload timer.
    std::optional<SnapshotWatch> watch_;
    RedrawCoalescer coalescer_;
    // In these source ids, 0 means that no such source is active; the destructor and the timer
    // code test for it.
    guint watchSource_ = 0;
    guint redrawTimer_ = 0;
    guint reloadTimer_ = 0;
};

// Worked out anew for each paint, so automatic mode picks up the desktop's current scheme. A fixed
// choice does not ask the desktop.
Appearance DesktopHost::appearance() const {
    switch (options_.appearance) {
        case AppearanceChoice::Light:
            return Appearance::Light;
        case AppearanceChoice::Dark:
            return Appearance::Dark;
        case AppearanceChoice::Automatic:
            break;
    }
    return desktopAppearance();
}

std::vector<PixelRect> DesktopHost::monitors() const {
    std::vector<PixelRect> out;
    GdkDisplay* display = gdk_display_get_default();
    // GDK reports its own units, while places in the layout are display pixels. At a device scale
    // of 2, a monitor of 1280 by 720 at x 1280 becomes 2560 by 1440 at x 2560.
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle r;
        gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &r);
        out.push_back(PixelRect{r.x * deviceScale_, r.y * deviceScale_, r.width * deviceScale_,
                                r.height * deviceScale_});
    }
    return out;
}

PixelRect DesktopHost::primaryMonitor() const {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    // With no monitor reported, a fixed area still lets default places be worked out.
    if (monitor == nullptr) return PixelRect{0, 0, 1920, 1080};
    GdkRectangle r;
    // The work area leaves out panels, unlike the full geometry in monitors(): new places are
    // worked out inside it, while the test for lost widgets uses whole screens.
    gdk_monitor_get_workarea(monitor, &r);
    return PixelRect{r.x * deviceScale_, r.y * deviceScale_, r.width * deviceScale_, r.height * deviceScale_};
}

// Fills windows_ without creating GTK windows; run() does that afterwards. deviceScale_ and scale_
// must be set before, as monitor areas and widget sizes are worked out from them.
void DesktopHost::loadLayout() {
    std::vector<DesktopPlacement> entries;
    DesktopLayoutRead read = readDesktopLayout(layoutFile_, session_->bundle());
    for (const std::string& message : read.skipped)
        printError(std::string(kDesktopCommand) + ": " + layoutFile_.string() + ": " + message + "; skipped");
    if (read.broken) {
        // Left as it is: the user may mend it by hand. Only a change made here replaces it.
        printError(std::string(kDesktopCommand) + ": cannot use the layout " + layoutFile_.string() + ": " +
                   *read.broken + "; showing the default widgets and leaving the file untouched");
    }
    // A layout that leaves nothing to show (every entry skipped, or the last widget removed)
    // shows the defaults: the host is started to show widgets.
    if (read.present && !read.broken && !read.entries.empty())
        entries = read.entries;
    else
        entries = defaultDesktopLayout(session_->bundle(), primaryMonitor(), scale_);
    const std::vector<PixelRect> screens = monitors();
    // A widget is lost when its place lies on no monitor, for instance after a screen was
    // unplugged. Lost widgets are numbered 0, 1, 2 and so on for bringOntoMonitor(). If no
    // monitors are reported, places stay as read. A corrected place reaches the file only with the
    // next save().
    int lost = 0;
    for (DesktopPlacement& place : entries) {
        if (!screens.empty() && !onSomeMonitor(place, scale_, screens))
            bringOntoMonitor(place, primaryMonitor(), scale_, lost++);
        auto w = std::make_unique<DesktopWindow>();
        w->host = this;
        w->place = place;
        w->widget = session_->bundle().widget(place.kind);
        windows_.push_back(std::move(w));
    }
}

void DesktopHost::sizeWindow(DesktopWindow& w) {
    const PixelRect size = widgetPixelSize(w.place.family, scale_);
    // Rounded up so the whole picture fits: at a device scale of 2, a picture 341 pixels wide
    // needs (341 + 2 - 1) / 2 = 171 units, where plain division would give 170 and cut off the
    // last column.
    const int width = (size.width + deviceScale_ - 1) / deviceScale_;
    const int height = (size.height + deviceScale_ - 1) / deviceScale_;
    // A window that is not resizable takes its size from the request, so a change of family needs
    // a new request as well as the resize.
    gtk_widget_set_size_request(w.window, width, height);
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
}

void DesktopHost::placeWindow(DesktopWindow& w) {
    // A layer surface cannot be moved like a normal window; its place is given as margins from the
    // edges it is anchored to. The division drops a remainder: x 101 at a device scale of 2 gives
    // 50, while w.place keeps 101.
    if (layerShell_) {
        gtk_layer_set_margin(GTK_WINDOW(w.window), GTK_LAYER_SHELL_EDGE_LEFT, w.place.x / deviceScale_);
        gtk_layer_set_margin(GTK_WINDOW(w.window), GTK_LAYER_SHELL_EDGE_TOP, w.place.y / deviceScale_);
    } else {
        gtk_window_move(GTK_WINDOW(w.window), w.place.x / deviceScale_, w.place.y / deviceScale_);
    }
}

// Needs w.widget, w.place and the display fields set by run(). The visual and the layer-shell
// setup must come before gtk_widget_show(), because GTK needs them before the window is realized.
// The window stays blank until refresh() or refreshOne() paints its picture.
void DesktopHost::createWindow(DesktopWindow& w) {
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w.window = GTK_WIDGET(window);
    const std::string title = w.widget->displayName();
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_role(window, w.place.kind.c_str());
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    // Neither a click nor the window's appearance should take the keyboard from the program the
    // user is typing in.
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_keep_below(window, TRUE);
    gtk_window_stick(window);
    // GTK then paints no background of its own and leaves the whole window to onDraw(), which
    // see-through corners depend on.
    gtk_widget_set_app_paintable(w.window, TRUE);
    // With a compositor the rounded corners show the desktop through them.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w.window));
        visual && composited_)
        gtk_widget_set_visual(w.window, visual);
    if (layerShell_) {
        gtk_layer_init_for_window(window);
        gtk_layer_set_namespace(window, kLayerNamespace);
        gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_BACKGROUND);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_LEFT, TRUE);
        gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_TOP, TRUE);
        gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
        // With -1 the window reserves no space and is not pushed aside by panels, so its margins
        // count from the monitor's edges.
        gtk_layer_set_exclusive_zone(window, -1);
    }
    // Pointer events have to be asked for; without these masks the drag and menu handlers could
    // stay silent.
    gtk_widget_add_events(w.window,
                          GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK);
    g_signal_connect(w.window, "draw", G_CALLBACK(onDraw), &w);
    g_signal_connect(w.window, "button-press-event", G_CALLBACK(onPress), &w);
    g_signal_connect(w.window, "motion-notify-event", G_CALLBACK(onMotion), &w);
    g_signal_connect(w.window, "button-release-event", G_CALLBACK(onRelease), &w);
    sizeWindow(w);
    placeWindow(w);
    gtk_widget_show(w.window);
}

gboolean DesktopHost::onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    auto& w = *static_cast<DesktopWindow*>(data);
    DesktopHost& host = *w.host;
    // SOURCE replaces the old pixels, alpha included. The default operator would blend, and
    // transparent parts of the picture could not clear what was there.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    // Before the first paint, or when paint() had nothing to draw, the window is cleared to
    // transparent. Returning TRUE keeps GTK's default drawing out.
    if (!w.picture) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0);
        cairo_paint(cr);
        return TRUE;
    }
    // The context is in GDK units, the picture in the display's pixels.
    cairo_scale(cr, 1.0 / host.deviceScale_, 1.0 / host.deviceScale_);
    cairo_set_source_surface(cr, w.picture.get(), 0, 0);
    cairo_paint(cr);
    ++host.drawings_;
    desktopLog().debug(kLogDrew, w.place.kind.c_str(), std::string(widgetkit::name(w.place.family)).c_str(),
                       host.drawings_);
    return TRUE;
}

// Without a compositor nothing shows through the rounded corners: the window is cut to the
// picture's shape instead (its more than half opaque pixels). The shape is in GDK units, so
// only where they are the display's pixels; elsewhere the corners stay dark.
void DesktopHost::shapeWindow(DesktopWindow& w) {
    if (composited_ || layerShell_ || deviceScale_ != 1 || !w.picture) return;
    cairo_region_t* region = gdk_cairo_region_create_from_surface(w.picture.get());
    gtk_widget_shape_combine_region(w.window, region);
    cairo_region_destroy(region);
}

void DesktopHost::paint(DesktopWindow& w) {
    auto size = widgetkit::render::widgetSize(w.place.family);
    // The old picture goes first, so a widget without a tree or a known size turns blank instead
    // of showing outdated content.
    w.picture.reset();
    if (w.tree && size) {
        // The same drawing as the renderer's pictures: an image surface, `scale_` pixels a point,
        // the content inside the widget's own margin (without it the text meets the edge).
        const PixelRect pixels = widgetPixelSize(w.place.family, scale_);
        w.picture.reset(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pixels.width, pixels.height));
        cairo_t* cr = cairo_create(w.picture.get());
        cairo_scale(cr, scale_, scale_);
        renderer_.draw(
            cr, *w.tree, *size,
            widgetkit::render::RenderOptions{appearance(), scale_, widgetkit::render::kDefaultContentMargin});
        cairo_destroy(cr);
        cairo_surface_flush(w.picture.get());
    }
    if (w.window) {
        // The shape comes from the new picture, so it follows a change of size or content.
        shapeWindow(w);
        gtk_widget_queue_draw(w.window);
    }
}

gboolean DesktopHost::onPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& w = *static_cast<DesktopWindow*>(data);
    // GDK reports double and triple clicks as extra events on top of the plain presses; they are
    // swallowed so that one press is not handled twice.
    if (event->type != GDK_BUTTON_PRESS) return TRUE;
    if (event->button == GDK_BUTTON_SECONDARY) {
        w.host->popUpMenu(w, event);
        return TRUE;
    }
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    // Only the start is noted here. Nothing moves until dragTo() sees enough distance, so a plain
    // click changes neither the place nor the file.
    w.pressed = true;
    w.dragged = false;
    w.pressX = event->x_root;
    w.pressY = event->y_root;
    w.pressPlace = w.place;
    return TRUE;
}

gboolean DesktopHost::onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
    auto& w = *static_cast<DesktopWindow*>(data);
    if (!w.pressed) return FALSE;
    w.host->dragTo(w, event->x_root, event->y_root);
    return TRUE;
}

gboolean DesktopHost::onRelease(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto& w = *static_cast<DesktopWindow*>(data);
    if (event->button != GDK_BUTTON_PRIMARY || !w.pressed) return FALSE;
    // The release can carry a newer position than the last motion event. This also has to run
    // before the test of dragged, which it may set.
    w.host->dragTo(w, event->x_root, event->y_root);
    w.pressed = false;
    // One write per drag, at its end, instead of one for each motion event.
    if (w.dragged) w.host->save();
    return TRUE;
}

// Pointer positions are in GDK units and are turned into display pixels, the unit of places and of
// the threshold. At a device scale of 2, moving 1 unit right is 2 pixels and still a click; 2
// units are 4 pixels and start a drag, which takes a window from x 100 to 104.
void DesktopHost::dragTo(DesktopWindow& w, double rootX, double rootY) {
    const double dx = (rootX - w.pressX) * deviceScale_;
    const double dy = (rootY - w.pressY) * deviceScale_;
    if (!w.dragged && std::hypot(dx, dy) < kDragThreshold) return;
    w.dragged = true;
    w.place.x = w.pressPlace.x + static_cast<int>(std::lround(dx));
    w.place.y = w.pressPlace.y + static_cast<int>(std::lround(dy));
    placeWindow(w);
}

// Saves the places of the whole list, in list order. A failed write is reported and the host
// carries on with the places in memory; the next change tries again.
void DesktopHost::save() {
    std::vector<DesktopPlacement> entries;
    for (const auto& w : windows_) entries.push_back(w->place);
    if (Status saved = saveDesktopLayout(layoutFile_, entries); !saved) {
        printError(std::string(kDesktopCommand) + ": " + saved.error().message);
        return;
    }
    desktopLog().debug(kLogSaved, layoutFile_.c_str());
}

// Serves one window after it was added or resized. The reload timer stays as the last refresh()
// set it.
void DesktopHost::refreshOne(DesktopWindow& w) {
    ProviderReply reply = session_->request(*w.widget, w.place.family);
    w.tree = session_->content(*w.widget, *reply.entry, w.place.family);
    paint(w);
}

// Fetches and paints the whole list, then sets one timer for it. Reload times of 10:05 and 10:02
// give 10:02, when both widgets are fetched again. A policy other than After adds no time; if no
// widget gives one, next stays empty.
void DesktopHost::refresh() {
    std::optional<foundation::Date> next;
    for (auto& w : windows_) {
        ProviderReply reply = session_->request(*w->widget, w->place.family);
        w->tree = session_->content(*w->widget, *reply.entry, w->place.family);
        if (reply.policy && reply.policy->kind == widgetkit::TimelineReloadPolicy::Kind::After &&
            (!next || reply.policy->date < *next))
            next = reply.policy->date;
        paint(*w);
    }
    // The coalescer hears of each full redraw, whether a reload time or a snapshot change led to
    // it.
    coalescer_.drew(Steady::now());
    scheduleReload(next);
}

// Replaces the pending timer, so at most one is active. A time 90.2 s ahead gives 91 s, one
// already past gives 1 s, one two hours ahead gives 3600 s and no time gives 300 s. When the
// longest wait comes before the reload time, the refresh then works out the rest anew.
void DesktopHost::scheduleReload(std::optional<foundation::Date> next) {
    std::chrono::microseconds wait = kDesktopWaitWithoutReloadTime;
    if (next) wait = std::chrono::duration_cast<std::chrono::microseconds>(*next - session_->clock().now());
    wait = std::clamp<std::chrono::microseconds>(wait, kDesktopShortestWait, kDesktopLongestWait);
    if (reloadTimer_ != 0) g_source_remove(reloadTimer_);
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
    reloadTimer_ = g_timeout_add_seconds(static_cast<guint>(seconds), onReloadDue, this);
}

gboolean DesktopHost::onReloadDue(gpointer data) {
    auto& host = *static_cast<DesktopHost*>(data);
    // This source ends when the function returns. Its id is cleared first, or scheduleReload(),
    // called by refresh(), would remove the source while it is running.
    host.reloadTimer_ = 0;
    host.refresh();
    return G_SOURCE_REMOVE;
}

gboolean DesktopHost::onSnapshotEvent(gint, GIOCondition, gpointer data) {
    auto& host = *static_cast<DesktopHost*>(data);
    // drain() stands first so that it also runs while a redraw is waiting; a descriptor left
    // readable would wake the main loop again and again. The waiting redraw covers these later
    // changes, as it reads the snapshot only when it fires.
    if (!host.watch_->drain() || host.redrawTimer_ != 0) return G_SOURCE_CONTINUE;
    const Steady::time_point now = Steady::now();
    const Steady::time_point due = host.coalescer_.changed(now);
    // Rounded up, so 0.3 ms left becomes 1 ms and the timer does not fire early. A due time
    // already past gives a negative delay, which is raised to 0 before the cast to unsigned.
    const auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
    host.redrawTimer_ = g_timeout_add(static_cast<guint>(std::max<long>(0, delay)), onRedrawDue, data);
    return G_SOURCE_CONTINUE;
}

gboolean DesktopHost::onRedrawDue(gpointer data) {
    auto& host = *static_cast<DesktopHost*>(data);
    // Cleared before the work, so the next change can set a new timer.
    host.redrawTimer_ = 0;
    desktopLog().debug(kLogSnapshotChanged);
    // A snapshot that cannot be read is reported, yet the refresh still follows: it draws from
    // what the session has and sets the reload timer again.
    if (Status refreshed = host.session_->refreshSnapshot(); !refreshed)
        printError(std::string(kDesktopCommand) + ": " + refreshed.error().message);
    host.refresh();
    return G_SOURCE_REMOVE;
}

// Built afresh for each press, so the marks show the current size and appearance. Each choice
// calls back with this host and the window that was clicked.
void DesktopHost::popUpMenu(DesktopWindow& w, GdkEventButton* event) {
    GtkWidget* menu = gtk_menu_new();
    auto item = [](GtkWidget* parent, const char* label) {
        GtkWidget* entry = gtk_menu_item_new_with_label(label);
        gtk_menu_shell_append(GTK_MENU_SHELL(parent), entry);
        return entry;
    };
    auto submenu = [&](const char* label) {
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item(menu, label)), sub);
        return sub;
    };
    // Each choice carries what it does; the closures live as long as the menu.
    struct Choice {
        DesktopHost* host;
        DesktopWindow* window;
        std::function<void(DesktopHost&, DesktopWindow&)> act;
    };
    auto connect = [&](GtkWidget* entry, std::function<void(DesktopHost&, DesktopWindow&)> act) {
        // Owned by the signal connection: GLib calls the second function when the handler goes
        // away with its menu entry, and that deletes the Choice. The window is held by address
        // only and is not kept alive.
        auto* choice = new Choice{this, &w, std::move(act)};
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* c = static_cast<Choice*>(data);
                c->act(*c->host, *c->window);
            }),
            choice, +[](gpointer data, GClosure*) { delete static_cast<Choice*>(data); }, GConnectFlags(0));
    };

    GtkWidget* sizes = submenu("Size");
    const std::pair<const char*, widgetkit::WidgetFamily> kSizes[] = {
        {"Small", widgetkit::WidgetFamily::SystemSmall},
        {"Medium", widgetkit::WidgetFamily::SystemMedium},
        {"Large", widgetkit::WidgetFamily::SystemLarge}};
    for (const auto& [label, offeredFamily] : kSizes) {
        const widgetkit::WidgetFamily family = offeredFamily;  // a lambda captures variables, not bindings
        const auto offered = w.widget->supportedFamilies();
        if (std::find(offered.begin(), offered.end(), family) == offered.end()) continue;
        GtkWidget* entry = gtk_check_menu_item_new_with_label(label);
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(entry), TRUE);
        // The mark is set before connect(): changing it emits activate, which would otherwise run
        // the choice while the menu is still being built. The same holds for the appearance
        // entries.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), w.place.family == family);
        gtk_menu_shell_append(GTK_MENU_SHELL(sizes), entry);
        connect(entry, [family](DesktopHost& host, DesktopWindow& target) {
            // Picking the size already shown emits activate too; stopping here spares a request
            // and a write.
            if (target.place.family == family) return;
            target.place.family = family;
            host.sizeWindow(target);
            host.refreshOne(target);
            host.save();
        });
    }
    GtkWidget* looks = submenu("Appearance");
    const std::pair<const char*, AppearanceChoice> kLooks[] = {{"Light", AppearanceChoice::Light},
                                                               {"Dark", AppearanceChoice::Dark},
                                                               {"Automatic", AppearanceChoice::Automatic}};
    for (const auto& [label, look] : kLooks) {
        const AppearanceChoice choice = look;  // a lambda captures variables, not bindings
        GtkWidget* entry = gtk_check_menu_item_new_with_label(label);
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(entry), TRUE);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), options_.appearance == choice);
        gtk_menu_shell_append(GTK_MENU_SHELL(looks), entry);
        connect(entry, [choice](DesktopHost& host, DesktopWindow&) {
            // Applies to the whole desktop and is not saved, so the next start goes by the command
            // line again. The trees are still there, so painting is enough.
            host.options_.appearance = choice;
            for (auto& other : host.windows_) host.paint(*other);
        });
    }
    GtkWidget* add = submenu("Add widget");
    for (const widgetkit::Widget* widget : session_->bundle().widgets()) {
        const std::string kind = widget->kind();
        connect(item(add, widget->displayName().c_str()),
                [kind](DesktopHost& host, DesktopWindow&) { host.addWidget(kind); });
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    // removeWidget() frees target, so nothing may use it after this call.
    connect(item(menu, "Remove"),
            [](DesktopHost& host, DesktopWindow& target) { host.removeWidget(&target); });
    connect(item(menu, "Quit"), [](DesktopHost&, DesktopWindow&) { gtk_main_quit(); });
    gtk_widget_show_all(menu);
    // The menu is destroyed once closed; a choice runs before that.
    g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                         g_idle_add(
                             +[](gpointer m) {
                                 gtk_widget_destroy(GTK_WIDGET(m));
                                 return G_SOURCE_REMOVE;
                             },
                             shell);
                     }),
                     nullptr);
    gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
}

// The new widget starts small at 0, 0 and is then placed by bringOntoMonitor(). Its number is the
// count of widgets before it, modulo 3: with 4 on the desktop it is 4 % 3 = 1, so additions cycle
// through 0, 1 and 2.
void DesktopHost::addWidget(const std::string& kind) {
    auto w = std::make_unique<DesktopWindow>();
    w->host = this;
    w->widget = session_->bundle().widget(kind);
    w->place = DesktopPlacement{kind, widgetkit::WidgetFamily::SystemSmall, 0, 0};
    bringOntoMonitor(w->place, primaryMonitor(), scale_, static_cast<int>(windows_.size()) % 3);
    windows_.push_back(std::move(w));
    createWindow(*windows_.back());
    refreshOne(*windows_.back());
    save();
}

// Called from the menu of the window it removes. The DesktopWindow is freed at once, while its GTK
// window lives on until the main loop is idle.
void DesktopHost::removeWidget(DesktopWindow* target) {
    for (auto it = windows_.begin(); it != windows_.end(); ++it) {
        if (it->get() != target) continue;
        // Destroyed once the menu that asked is done with the window.
        GtkWidget* window = target->window;
        g_idle_add(
            +[](gpointer data) {
                gtk_widget_destroy(GTK_WIDGET(data));
                return G_SOURCE_REMOVE;
            },
            window);
        // The GTK window outlives target for a moment; a draw or click in that time would
        // otherwise reach freed memory.
        g_signal_handlers_disconnect_by_data(window, target);
        // This makes the iterator invalid, so the loop has to end here.
        windows_.erase(it);
        break;
    }
    // An empty list is saved as well; loadLayout() answers it with the default widgets at the next
    // start.
    save();
    // Nothing left to show, and no window to open the menu from.
    if (windows_.empty()) {
        desktopLog().info(kLogLastRemoved);
        gtk_main_quit();
    }
}

// The signals are connected with swapped arguments, so the host arrives as the first one. With a
// fixed appearance the pictures cannot change and nothing is painted.
void DesktopHost::onDesktopSchemeChanged(gpointer data) {
    auto& host = *static_cast<DesktopHost*>(data);
    if (host.options_.appearance != AppearanceChoice::Automatic) return;
    for (auto& w : host.windows_) host.paint(*w);
}

// In automatic appearance the pictures follow the desktop's scheme when it changes.
void DesktopHost::followDesktopScheme() {
    // The part after the two colons limits the signal to this one key.
    const std::string changed = std::string("changed::") + kColorSchemeKey;
    if (GSettings* settings = interfaceSettings())
        g_signal_connect_swapped(settings, changed.c_str(), G_CALLBACK(onDesktopSchemeChanged), this);
    for (const char* property : {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"})
        g_signal_connect_swapped(gtk_settings_get_default(), property, G_CALLBACK(onDesktopSchemeChanged),
                                 this);
}

// Places are set again after presenting, so a window that was moved meanwhile returns to its place
// in the layout.
void DesktopHost::showAll() {
    desktopLog().debug(kLogAskedToShow);
    for (auto& w : windows_) {
        gtk_widget_show(w->window);
        gtk_window_present(GTK_WINDOW(w->window));
        placeWindow(*w);
    }
}

// The order matters. Scales and display features come first, because loadLayout() and
// createWindow() read them; the windows come before refresh(), so that paint() has a window to
// shape and redraw. gtk_main() then blocks until something such as Quit in the menu calls
// gtk_main_quit().
int DesktopHost::run() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    deviceScale_ = monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1;
    // Without --scale the pictures match the display's pixels. On a display of scale 1, --scale 2
    // draws twice as many pixels each way, so the windows are twice as wide and high.
    scale_ = options_.scale.value_or(deviceScale_);
    layerShell_ = gtk_layer_is_supported();
    composited_ = gdk_screen_is_composited(gdk_screen_get_default());
    reportFallbacks(kDesktopCommand, renderer_);

    loadLayout();
    // Connected before the first refresh(): GSettings reports changes only for a key that was read
    // while a handler was connected, and painting in automatic mode reads it.
    followDesktopScheme();
    if (auto source = session_->snapshotSource()) {
        auto opened = SnapshotWatch::open(*source);
        if (opened) {
            // Moved to its final place before its descriptor is polled, since onSnapshotEvent()
            // works through watch_.
            watch_.emplace(std::move(*opened));
            watchSource_ = g_unix_fd_add(watch_->fd(), G_IO_IN, onSnapshotEvent, this);
        } else {
            printError(std::string(kDesktopCommand) + ": " + opened.error().message +
                       "; drawing again at the reload times only");
        }
    }
    for (auto& w : windows_) createWindow(*w);
    refresh();
    desktopLog().info(kLogShowing, static_cast<int>(windows_.size()), layoutFile_.c_str());
    gtk_main();
    return kExitSuccess;
}

// Returns a message for the first value it cannot use, or nothing on success. After a message,
// options may be half filled, so runDesktop() stops there.
std::optional<std::string> readDesktopOptions(const ParsedOptions& parsed, DesktopOptions& options) {
    if (auto snapshot = parsed.value("--snapshot")) options.session.snapshot = *snapshot;
    if (auto extension = parsed.value("--extension")) options.session.extension = *extension;
    if (auto layout = parsed.value("--layout")) options.layout = *layout;
    if (auto now = parsed.value("--now")) {
        options.session.now = parseNow(*now);
        if (!options.session.now)
            return "--now '" + *now + "' is not an ISO 8601 date-time such as 2026-01-31T23:58:00Z";
    }
    if (auto appearance = parsed.value("--appearance")) {
        auto choice = appearanceChoiceNamed(*appearance);
        if (!choice) return "unknown appearance '" + *appearance + "' (appearances: light, dark, auto)";
        options.appearance = *choice;
    }
    if (auto scale = parsed.value("--scale")) {
        // Compared as text, so "1.0" is refused like other spellings.
        if (*scale == "1")
            options.scale = 1;
        else if (*scale == "2")
            options.scale = 2;
        else
            return "--scale must be 1 or 2, not '" + *scale + "'";
    }
    return std::nullopt;
}

int runDesktop(const std::vector<std::string>& arguments) {
    ParsedOptions parsed;
    int exitCode = kExitSuccess;
    if (!parseCommandLine(kDesktopCommand, arguments,
                          OptionSpec{{"--snapshot", "--layout", "--appearance", "--scale", "--extension",
                                      "--autostart", "--now"},
                                     {"--verbose"}},
                          parsed, exitCode))
        return exitCode;
    // Handled before the display is opened, so autostart can be switched without one. Other
    // options given with it are parsed but have no effect.
    if (auto autostart = parsed.value("--autostart")) {
        if (*autostart != "on" && *autostart != "off") {
            printError(std::string(kDesktopCommand) + ": --autostart must be on or off, not '" + *autostart +
                       "'");
            return kExitUsage;
        }
        auto done = setAutostart(*autostart == "on");
        if (!done) {
            printError(std::string(kDesktopCommand) + ": " + done.error().message);
            return kExitFailure;
        }
        std::printf("%s %s\n", *autostart == "on" ? "wrote" : "removed", done->c_str());
        // printf() may only fill a buffer; the flush shows whether the text could be written, so a
        // full disk leads to a failing status.
        return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
    }
    DesktopOptions options;
    if (auto problem = readDesktopOptions(parsed, options)) {
        printError(std::string(kDesktopCommand) + ": " + *problem);
        return kExitUsage;
    }
    if (!options.layout) options.layout = defaultDesktopLayoutPath();
    if (!options.layout) {
        printError(std::string(kDesktopCommand) +
                   ": no configuration folder for the layout; give --layout FILE");
        return kExitUsage;
    }
    // Must come before the GDK calls below, which need an open display. Unlike gtk_init(), this
    // form returns on failure and leaves room for a message.
    if (!gtk_init_check(nullptr, nullptr)) {
        printError(std::string(kDesktopCommand) +
                   ": cannot open the display (is DISPLAY or WAYLAND_DISPLAY set?)");
        return kExitFailure;
    }
    // One host a display: a second one asks the first to show itself.
    const std::string displayName = gdk_display_get_name(gdk_display_get_default());
    auto instance = DesktopInstance::claim(displayName);
    if (!instance) {
        printError(std::string(kDesktopCommand) + ": " + instance.error().message);
        return kExitFailure;
    }
    // Tested before the session is opened, so a second start loads no widgets. Handing over to the
    // first host counts as success.
    if (!(*instance)->first()) {
        std::printf("already running on display %s; asked it to show its widgets\n", displayName.c_str());
        return std::fflush(stdout) == 0 ? kExitSuccess : kExitFailure;
    }
    std::string error;
    auto session = WidgetHostSession::open(options.session, error);
    if (!session) {
        printError(std::string(kDesktopCommand) + ": " + error);
        return kExitFailure;
    }
    // The show request below refers to this host by address; the host stays alive for the whole of
    // run(), where the main loop turns.
    DesktopHost host(std::move(session), options, *options.layout);
    (*instance)->onShowRequest([&host] { host.showAll(); });
    return host.run();
}

}  // namespace
}  // namespace tessary::widgethost

// runDesktop() is local to this file, so the command has to be registered here.
HOST_COMMAND({"desktop",
              "Show the widgets on the desktop, each in its own window at the layout's place, until stopped",
              &tessary::widgethost::runDesktop})
