/*
 * Shows a borderless popup with the logo centred on a flat background, and closes it later from
 * any thread. show_splash measures the screen, builds the logo surface, stores window and logo in
 * one mutex-guarded global, then pumps pending events so the window paints before start-up
 * continues. The draw handler reads that global under the mutex. The destroy handler frees the
 * logo and empties the global, and g_shown follows the window's life. close_splash_window only
 * queues the destroy on the main context, so the window is torn down on the GTK thread.
 */
#include "shell_gtk/splash_window.hpp"

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include <gtk/gtk.h>

#include "splash/logo_picture.hpp"
#include "splash/splash_image.hpp"

namespace tarvok::shell_gtk {

namespace {

// State of the one splash, shared by the handlers; an all-empty Splash means no splash exists.
struct Splash {
  GtkWidget* window = nullptr;
  cairo_surface_t* logo = nullptr;  // RGB24, already blended over the background
  int logo_edge = 0;                // in window (logical) pixels
};

// Guards g_splash, which close_splash_window may read from any thread; g_shown is atomic so
// splash_shown can read it without this lock.
std::mutex g_mutex;
Splash g_splash;
std::atomic<bool> g_shown{false};

void set_background(cairo_t* cr) {
  cairo_set_source_rgb(cr, splash::kBackground[0] / 255.0, splash::kBackground[1] / 255.0,
                       splash::kBackground[2] / 255.0);
}

// Fills the window with the background, then draws the logo square centred: a 300-wide window with
// a 120 logo edge puts it at x = 90. Returning TRUE stops other draw handlers.
gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer) {
  set_background(cr);
  cairo_paint(cr);
  std::lock_guard lock(g_mutex);
  if (g_splash.logo != nullptr) {
    const int width = gtk_widget_get_allocated_width(widget);
    const int height = gtk_widget_get_allocated_height(widget);
    const int x = (width - g_splash.logo_edge) / 2;
    const int y = (height - g_splash.logo_edge) / 2;
    cairo_set_source_surface(cr, g_splash.logo, x, y);
    cairo_rectangle(cr, x, y, g_splash.logo_edge, g_splash.logo_edge);
    cairo_fill(cr);
  }
  return TRUE;
}

// g_shown turns false before the state is cleared; the empty g_splash then makes a later
// close_splash_window return at once.
void on_destroy(GtkWidget*, gpointer) {
  g_shown = false;
  std::lock_guard lock(g_mutex);
  if (g_splash.logo != nullptr) cairo_surface_destroy(g_splash.logo);
  g_splash = Splash{};
}

// The logo resampled for its edge in device pixels, as a surface at the monitor's scale.
cairo_surface_t* make_logo_surface(int edge, int device_scale) {
  // The surface is edge × scale device pixels square, and the device scale set below makes it draw
  // at edge logical pixels: edge 120 at scale 2 gives a 240-pixel surface.
  const int pixels = edge * device_scale;
  const auto rgba = splash::logo_rgba(splash::kLogoSourceEdge);
  const auto bgrx = splash::render_logo(rgba, pixels);
  // An empty render means failure; nothing is allocated yet, so returning is enough.
  if (bgrx.empty()) return nullptr;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pixels, pixels);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // Flushing before writing the pixel memory directly, and marking it dirty after, is what cairo
  // needs when its data is changed by hand.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  // RGB24 is one native-endian 32-bit word 0x00RRGGBB a pixel: B, G, R, X in memory here.
  for (int row = 0; row < pixels; ++row) {
    // Copied row by row because cairo's stride may be wider than pixels × 4, while the rendered
    // rows are packed.
    std::memcpy(data + static_cast<std::ptrdiff_t>(row) * stride,
                bgrx.data() + static_cast<std::size_t>(row) * pixels * 4,
                static_cast<std::size_t>(pixels) * 4);
  }
  cairo_surface_mark_dirty(surface);
  cairo_surface_set_device_scale(surface, device_scale, device_scale);
  return surface;
}

// Rounded corners as the window's input and output shape.
void apply_rounded_shape(GtkWidget* window, int width, int height, int radius) {
  // A zero or negative radius leaves the window rectangular.
  if (radius <= 0) return;
  // A 1-bit mask holding a filled rounded rectangle, traced one corner arc at a time; antialiasing
  // off keeps its edge to whole pixels so the region is exact.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  const double r = radius;
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  gtk_widget_shape_combine_region(window, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

}  // namespace

// Each failure returns before any window is created, so a false result leaves no window and no
// logo.
bool show_splash() {
  GdkDisplay* display = gdk_display_get_default();
  GdkScreen* screen = gdk_screen_get_default();
  if (display == nullptr || screen == nullptr) return false;
  const double resolution = gdk_screen_get_resolution(screen);
  // Scale against 96 dpi: 144 dpi gives 1.5, while an unknown resolution (0 or less) gives 1.
  const float scale = resolution > 0 ? static_cast<float>(resolution / 96.0) : 1.0f;

  std::optional<splash::Rect> work_area;
  int device_scale = 1;
  // The monitor at the origin supplies the work area and the integer device scale; without it
  // splash_geometry gets no area and the scale stays 1.
  if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, 0, 0)) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    work_area = splash::Rect{area.x, area.y, area.width, area.height};
    device_scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  }
  const splash::SplashGeometry geometry = splash::splash_geometry(scale, work_area);
  if (geometry.window.width <= 0 || geometry.window.height <= 0) return false;
  cairo_surface_t* logo = make_logo_surface(geometry.logo_edge, device_scale);
  if (logo == nullptr) return false;

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_set_title(GTK_WINDOW(window), "Tarvok");
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_SPLASHSCREEN);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_widget_set_size_request(window, geometry.window.width, geometry.window.height);
  gtk_window_move(GTK_WINDOW(window), geometry.window.x, geometry.window.y);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  {
    std::lock_guard lock(g_mutex);
    // Stored before realize and show, so the first draw already finds the logo.
    g_splash = Splash{window, logo, geometry.logo_edge};
  }
  gtk_widget_realize(window);
  // Shaped before it is shown, so the window never appears square.
  apply_rounded_shape(window, geometry.window.width, geometry.window.height,
                      geometry.corner_radius);
  gtk_widget_show(window);
  g_shown = true;
  // Paint now: the rest of start-up runs before the event loop does.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

bool splash_shown() {
  return g_shown;
}

// Returns at once when there is no splash. Otherwise the idle callback reads the window again on
// the main loop, so a splash destroyed in between is skipped.
void close_splash_window() {
  {
    std::lock_guard lock(g_mutex);
    if (g_splash.window == nullptr) return;
  }
  g_idle_add(
      [](gpointer) -> gboolean {
        GtkWidget* window = nullptr;
        {
          std::lock_guard lock(g_mutex);
          window = g_splash.window;
        }
        if (window != nullptr) gtk_widget_destroy(window);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace tarvok::shell_gtk
