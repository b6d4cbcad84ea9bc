#include "vantrel/fw/plugins/window_state.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "native.hpp"

namespace vantrel::fw {
namespace {

constexpr guint kSaveDelayMs = 500;  // after the last move, resize or state change

const WindowDefinition* definition_of(const AppHandle& app, std::string_view label) {
    for (const auto& definition : app.context().config.windows)
        if (definition.label == label) return &definition;
    return nullptr;
}

// The work areas of the display's monitors (what panels and docks leave free), the primary
// one first. Empty without a display.
std::vector<GdkRectangle> work_areas() {
    std::vector<GdkRectangle> areas;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return areas;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        if (area.width <= 0 || area.height <= 0) continue;
        if (monitor == primary)
            areas.insert(areas.begin(), area);
        else
            areas.push_back(area);
    }
    return areas;
}

// How much of the rectangle lies on `area`, in 64 bits: saved values may be anything an int
// holds, and their sums must not overflow.
std::int64_t overlap(const GdkRectangle& area, std::int64_t x, std::int64_t y, std::int64_t width,
                     std::int64_t height) {
    const std::int64_t left = std::max<std::int64_t>(area.x, x);
    const std::int64_t right = std::min<std::int64_t>(std::int64_t{area.x} + area.width, x + width);
    const std::int64_t top = std::max<std::int64_t>(area.y, y);
    const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{area.y} + area.height, y + height);
    return right > left && bottom > top ? (right - left) * (bottom - top) : 0;
}

struct Geometry {
    int width, height;
    std::optional<std::pair<int, int>> position;  // none: leave the window where it is
};

// Fits a saved geometry to the monitors: the window goes to the monitor that shows most of it,
// or, when none shows any of it, to the primary monitor, centred there. A side longer than that
// monitor's work area is shrunk to it, and the window then starts at the area's edge on that
// axis. The window's minimum size still holds. `width` and `height` are the size to apply (the
// saved one when it is usable, else the window's own); `x` and `y` are the saved position, or
// none when the position is not restored.
Geometry fit_to_monitors(int width, int height, std::optional<std::pair<int, int>> saved_position,
                         int min_width, int min_height) {
    Geometry fitted{width, height, saved_position};
    const std::vector<GdkRectangle> areas = work_areas();
    if (areas.empty()) return fitted;

    const GdkRectangle* area = &areas.front();
    bool on_a_monitor = false;
    if (saved_position) {
        std::int64_t best = 0;
        for (const GdkRectangle& candidate : areas) {
            const std::int64_t shown =
                overlap(candidate, saved_position->first, saved_position->second, width, height);
            if (shown > best) {
                best = shown;
                area = &candidate;
            }
        }
        on_a_monitor = best > 0;
    }
    fitted.width = std::max(std::min(width, area->width), min_width);
    fitted.height = std::max(std::min(height, area->height), min_height);
    if (!saved_position) return fitted;
    if (!on_a_monitor) {
        fitted.position = std::pair{area->x + (area->width - fitted.width) / 2,
                                    area->y + (area->height - fitted.height) / 2};
        return fitted;
    }
    if (fitted.width < width) fitted.position->first = area->x;
    if (fitted.height < height) fitted.position->second = area->y;
    return fitted;
}

// Applies the parts of `state` in `flags`. A saved size that is not positive is not applied;
// the geometry is fitted to the monitors (fit_to_monitors), and a window is shown but never
// hidden: a hidden main window could not be brought back by the user.
void apply(GtkWindow* window, const WindowState& state, std::uint32_t flags, int min_width,
           int min_height, bool currently_visible) {
    if (flags & state_flags::decorations) gtk_window_set_decorated(window, state.decorated);
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    const bool restore_size = (flags & state_flags::size) && state.width > 0 && state.height > 0;
    if (restore_size) {
        width = state.width;
        height = state.height;
    }
    std::optional<std::pair<int, int>> position;
    if (flags & state_flags::position) position = std::pair{state.x, state.y};
    const Geometry fitted = fit_to_monitors(width, height, position, min_width, min_height);
    if (restore_size || fitted.width != width || fitted.height != height)
        gtk_window_resize(window, fitted.width, fitted.height);
    if (fitted.position) gtk_window_move(window, fitted.position->first, fitted.position->second);
    if (flags & state_flags::maximized) {
        if (state.maximized)
            gtk_window_maximize(window);
        else
            gtk_window_unmaximize(window);
    }
    if (flags & state_flags::fullscreen) {
        if (state.fullscreen)
            gtk_window_fullscreen(window);
        else
            gtk_window_unfullscreen(window);
    }
    if ((flags & state_flags::visible) && state.visible && !currently_visible)
        gtk_widget_show(GTK_WIDGET(window));
}

std::expected<std::uint32_t, std::string> read_flags(const Invoke& call, std::uint32_t fallback) {
    auto flags = call.optional_arg<std::int64_t>("flags");
    if (!flags) return std::unexpected(flags.error());
    if (!*flags) return fallback;
    if (**flags < 0 || **flags > state_flags::all)
        return std::unexpected(
            argument_error_text(call.command, "flags", "expected a number from 0 to 63"));
    return static_cast<std::uint32_t>(**flags);
}

void answer(Invoke& call, const std::expected<void, Error>& outcome) {
    if (outcome)
        call.resolver.resolve(nlohmann::json(nullptr));
    else
        call.resolver.reject(outcome.error().text());
}

}  // namespace

// One open window: its signal handlers point here.
struct WindowStatePlugin::Tracker {
    Tracker(WindowStatePlugin* plugin, AppHandle app, std::string label, GtkWindow* window)
        : plugin(plugin), app(std::move(app)), label(std::move(label)), window(window) {}

    WindowStatePlugin* plugin;
    AppHandle app;
    std::string label;
    GtkWindow* window;
    int min_width = 0, min_height = 0;
    WindowState normal;  // the last geometry seen while neither maximized nor full-screen
    guint save_timer = 0;

    ~Tracker() {
        if (save_timer != 0) g_source_remove(save_timer);
        g_signal_handlers_disconnect_by_data(window, this);
    }
};

// Serialises file writes from the worker pool and the main thread; a snapshot older than the
// one last written is dropped, so a slow write never replaces a newer state.
struct WindowStatePlugin::Writer {
    std::mutex mutex;
    std::uint64_t written = 0;

    std::expected<void, Error> write(std::uint64_t generation, const std::filesystem::path& file,
                                     const std::string& text) {
        std::lock_guard lock(mutex);
        if (generation <= written) return {};
        auto outcome = write_file_atomically(file, text);
        if (outcome) written = generation;
        return outcome;
    }
};

WindowStatePlugin::WindowStatePlugin(std::string filename, std::uint32_t flags)
    : filename_(std::move(filename)), flags_(flags & state_flags::all),
      writer_(std::make_shared<Writer>()) {}

WindowStatePlugin::~WindowStatePlugin() = default;

std::filesystem::path WindowStatePlugin::file_path(AppHandle app) const {
    return std::filesystem::path(app.config_dir()) / filename_;
}

void WindowStatePlugin::load(AppHandle app) {
    if (loaded_) return;
    states_ = read_window_states(file_path(app));
    loaded_ = true;
}

WindowStatePlugin::Tracker* WindowStatePlugin::tracker(std::string_view label) {
    auto it = trackers_.find(label);
    return it == trackers_.end() ? nullptr : it->second.get();
}

void WindowStatePlugin::record(Tracker& tracker, std::uint32_t flags) {
    GtkWindow* window = tracker.window;
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
    const GdkWindowState gdk_state =
        gdk_window != nullptr ? gdk_window_get_state(gdk_window) : GdkWindowState{};

    WindowState current = tracker.normal;
    current.maximized = (gdk_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    current.fullscreen = (gdk_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (!current.maximized && !current.fullscreen) {
        gtk_window_get_size(window, &current.width, &current.height);
        gtk_window_get_position(window, &current.x, &current.y);
        tracker.normal = current;
    }
    current.visible = gtk_widget_get_visible(GTK_WIDGET(window));
    current.decorated = gtk_window_get_decorated(window);

    auto [it, inserted] = states_.try_emplace(tracker.label, current);
    if (inserted) return;
    WindowState& saved = it->second;
    flags &= flags_;
    if (flags & state_flags::size) {
        saved.width = current.width;
        saved.height = current.height;
    }
    if (flags & state_flags::position) {
        saved.x = current.x;
        saved.y = current.y;
    }
    if (flags & state_flags::maximized) saved.maximized = current.maximized;
    if (flags & state_flags::visible) saved.visible = current.visible;
    if (flags & state_flags::decorations) saved.decorated = current.decorated;
    if (flags & state_flags::fullscreen) saved.fullscreen = current.fullscreen;
}

void WindowStatePlugin::schedule_save(Tracker& tracker) {
    if (tracker.save_timer != 0) g_source_remove(tracker.save_timer);
    tracker.save_timer = g_timeout_add(
        kSaveDelayMs,
        [](gpointer data) -> gboolean {
            auto* tracker = static_cast<Tracker*>(data);
            tracker->save_timer = 0;
            tracker->plugin->save_later(tracker->app);
            return G_SOURCE_REMOVE;
        },
        &tracker);
}

void WindowStatePlugin::save_later(AppHandle app) {
    const std::uint64_t generation = ++generation_;
    app.spawn([writer = writer_, generation, file = file_path(app),
               text = window_states_json(states_)] {
        if (auto outcome = writer->write(generation, file, text); !outcome)
            std::fprintf(stderr, "window state not saved: %s\n", outcome.error().text().c_str());
    });
}

std::expected<void, Error> WindowStatePlugin::save_now(AppHandle app) {
    return writer_->write(++generation_, file_path(app), window_states_json(states_));
}

void WindowStatePlugin::on_window_created(AppHandle app, WebviewWindow window) {
    load(app);
    auto tracker = std::make_unique<Tracker>(this, app, window.label(), window.native()->window);
    GtkWindow* gtk_window = tracker->window;

    bool visible_by_definition = gtk_widget_get_visible(GTK_WIDGET(gtk_window));
    if (const WindowDefinition* definition = definition_of(app, tracker->label)) {
        if (definition->min_size) {
            tracker->min_width = static_cast<int>(definition->min_size->width);
            tracker->min_height = static_cast<int>(definition->min_size->height);
        }
        visible_by_definition = definition->visible;
    }
    if (auto it = states_.find(tracker->label); it != states_.end())
        apply(gtk_window, it->second, flags_, tracker->min_width, tracker->min_height,
              visible_by_definition);
    gtk_window_get_size(gtk_window, &tracker->normal.width, &tracker->normal.height);
    gtk_window_get_position(gtk_window, &tracker->normal.x, &tracker->normal.y);

    auto on_change = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* tracker = static_cast<Tracker*>(data);
        tracker->plugin->record(*tracker, tracker->plugin->flags_);
        tracker->plugin->schedule_save(*tracker);
        return FALSE;
    };
    g_signal_connect(gtk_window, "configure-event", G_CALLBACK(on_change), tracker.get());
    g_signal_connect(gtk_window, "window-state-event", G_CALLBACK(on_change), tracker.get());
    // Every move, resize and state change is recorded as it happens, so a window that goes away
    // only needs its pending write flushed (closing the last window ends the application, and
    // on_exit writes everything).
    g_signal_connect(gtk_window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* tracker = static_cast<Tracker*>(data);
                         WindowStatePlugin* plugin = tracker->plugin;
                         if (tracker->save_timer != 0) plugin->save_later(tracker->app);
                         const std::string label = tracker->label;
                         plugin->trackers_.erase(label);  // destroys `tracker`
                     }),
                     tracker.get());
    trackers_.insert_or_assign(tracker->label, std::move(tracker));
}

void WindowStatePlugin::on_exit(AppHandle app) {
    if (auto outcome = save_state(app, flags_); !outcome)
        std::fprintf(stderr, "window state not saved: %s\n", outcome.error().text().c_str());
}

std::expected<void, Error> WindowStatePlugin::save_state(AppHandle app, std::uint32_t flags) {
    load(app);
    for (auto& [label, tracker] : trackers_) {
        if (tracker->save_timer != 0) {
            g_source_remove(tracker->save_timer);
            tracker->save_timer = 0;
        }
        record(*tracker, flags);
    }
    return save_now(app);
}

std::expected<void, Error> WindowStatePlugin::restore_state(AppHandle app, std::string_view label,
                                                            std::uint32_t flags) {
    Tracker* tracker = this->tracker(label);
    if (tracker == nullptr)
        return std::unexpected(Error{"window not found: " + std::string(label)});
    // The saved state is what the file holds; the records in memory follow the live window.
    const WindowStates saved = read_window_states(file_path(app));
    auto it = saved.find(label);
    if (it == saved.end()) return {};
    apply(tracker->window, it->second, flags & flags_, tracker->min_width, tracker->min_height,
          gtk_widget_get_visible(GTK_WIDGET(tracker->window)));
    return {};
}

bool WindowStatePlugin::on_command(AppHandle app, std::string_view command, Invoke& call) {
    if (command == "filename") {
        call.resolver.resolve(nlohmann::json(filename_));
        return true;
    }
    if (command == "save_state") {
        auto flags = read_flags(call, flags_);
        if (!flags)
            call.resolver.reject(flags.error());
        else
            answer(call, save_state(app, *flags));
        return true;
    }
    if (command == "restore_state") {
        // Without a label the calling window restores its own state.
        auto label = call.optional_arg<std::string>("label");
        auto flags = read_flags(call, flags_);
        if (!label)
            call.resolver.reject(label.error());
        else if (!flags)
            call.resolver.reject(flags.error());
        else
            answer(call, restore_state(app, label->value_or(call.window_label), *flags));
        return true;
    }
    return false;
}

}  // namespace vantrel::fw
