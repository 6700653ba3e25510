/* Test support: a small Wayland client for the GNOME Wayland back end's
 * tests. It opens one full-screen window on the Wayland display (GTK's X11
 * back end is refused), paints it in one known colour and writes every
 * pointer, button, scroll and key event it receives to a log file, one line
 * each, flushed at once:
 *
 *   ready W H                 the window is mapped and painted at W x H
 *   motion X Y                surface coordinates
 *   button press|release N X Y
 *   scroll DX DY              smooth scroll deltas
 *   scroll-step up|down|left|right
 *   key press|release KEYVAL TEXT   TEXT: the character typed, hex UTF-32, or -
 *   im ID                     the input method context the window types with
 *   commit UTF8               text the input method committed (keys pass
 *                             through it after being logged, so the Unicode
 *                             entry Ctrl+Shift+U HEX space shows up here)
 *
 * Usage: wayland_test_client RRGGBB LOGFILE [animate]
 * With "animate" a white box bounces over the colour at the display's
 * refresh rate (moving content for the streaming benchmark).
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static FILE *logFile;
static double red, green, blue;
static gboolean animate;
static gint64 frameCount;
static GtkIMContext *inputMethod;

static gboolean onTick(GtkWidget *widget, GdkFrameClock *clock, gpointer data) {
  (void)clock, (void)data;
  ++frameCount;
  gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

static void logLine(const char *format, ...) G_GNUC_PRINTF(1, 2);
static void logLine(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(logFile, format, args);
  va_end(args);
  fputc('\n', logFile);
  fflush(logFile);
}

static gboolean onDraw(GtkWidget *widget, cairo_t *cr, gpointer data) {
  (void)data;
  static gboolean announced = FALSE;
  cairo_set_source_rgb(cr, red, green, blue);
  cairo_paint(cr);
  if (animate) {
    const int width = gtk_widget_get_allocated_width(widget), height = gtk_widget_get_allocated_height(widget);
    const int span = width > 200 ? width - 200 : 1, rise = height > 200 ? height - 200 : 1;
    const long x = (frameCount * 8) % (2L * span), y = (frameCount * 5) % (2L * rise);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x < span ? x : 2L * span - x, y < rise ? y : 2L * rise - y, 200, 200);
    cairo_fill(cr);
  }
  if (!announced) {
    announced = TRUE;
    logLine("ready %d %d", gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  }
  return TRUE;
}

static gboolean onMotion(GtkWidget *widget, GdkEventMotion *event, gpointer data) {
  (void)widget, (void)data;
  logLine("motion %.1f %.1f", event->x, event->y);
  return TRUE;
}

static gboolean onButton(GtkWidget *widget, GdkEventButton *event, gpointer data) {
  (void)widget, (void)data;
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  logLine("button %s %u %.1f %.1f", event->type == GDK_BUTTON_PRESS ? "press" : "release", event->button, event->x,
          event->y);
  return TRUE;
}

static gboolean onScroll(GtkWidget *widget, GdkEventScroll *event, gpointer data) {
  (void)widget, (void)data;
  static const char *names[] = {"up", "down", "left", "right"};
  if (event->direction == GDK_SCROLL_SMOOTH) {
    logLine("scroll %.2f %.2f", event->delta_x, event->delta_y);
  } else if (event->direction <= GDK_SCROLL_RIGHT) {
    logLine("scroll-step %s", names[event->direction]);
  }
  return TRUE;
}

static gboolean onKey(GtkWidget *widget, GdkEventKey *event, gpointer data) {
  (void)widget, (void)data;
  guint32 c = gdk_keyval_to_unicode(event->keyval);
  if (c) {
    logLine("key %s %u %x", event->type == GDK_KEY_PRESS ? "press" : "release", event->keyval, c);
  } else {
    logLine("key %s %u -", event->type == GDK_KEY_PRESS ? "press" : "release", event->keyval);
  }
  gtk_im_context_filter_keypress(inputMethod, event);
  return TRUE;
}

static void onCommit(GtkIMContext *context, const char *text, gpointer data) {
  (void)context, (void)data;
  logLine("commit %s", text);
}

static void onRealize(GtkWidget *widget, gpointer data) {
  (void)data;
  gtk_im_context_set_client_window(inputMethod, gtk_widget_get_window(widget));
}

static gboolean onFocus(GtkWidget *widget, GdkEventFocus *event, gpointer data) {
  (void)widget, (void)data;
  if (event->in) {
    gtk_im_context_focus_in(inputMethod);
    logLine("im %s", gtk_im_multicontext_get_context_id(GTK_IM_MULTICONTEXT(inputMethod)));
  } else {
    gtk_im_context_focus_out(inputMethod);
  }
  return FALSE;
}

int main(int argc, char **argv) {
  if (argc != 3 && argc != 4) {
    fprintf(stderr, "usage: %s RRGGBB LOGFILE [animate]\n", argv[0]);
    return 2;
  }
  unsigned long rgb = strtoul(argv[1], NULL, 16);
  red = ((rgb >> 16) & 0xff) / 255.0;
  green = ((rgb >> 8) & 0xff) / 255.0;
  blue = (rgb & 0xff) / 255.0;
  animate = argc == 4 && strcmp(argv[3], "animate") == 0;
  logFile = fopen(argv[2], "a");
  if (!logFile) return 1;
  gdk_set_allowed_backends("wayland");
  if (!gtk_init_check(&argc, &argv)) {
    logLine("error no wayland display");
    return 1;
  }
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  GtkWidget *area = gtk_drawing_area_new();
  gtk_widget_set_can_focus(area, TRUE);
  gtk_widget_add_events(area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                  GDK_SMOOTH_SCROLL_MASK | GDK_SCROLL_MASK | GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK |
                                  GDK_FOCUS_CHANGE_MASK);
  g_signal_connect(area, "draw", G_CALLBACK(onDraw), NULL);
  if (animate) gtk_widget_add_tick_callback(area, onTick, NULL, NULL);
  g_signal_connect(area, "motion-notify-event", G_CALLBACK(onMotion), NULL);
  g_signal_connect(area, "button-press-event", G_CALLBACK(onButton), NULL);
  g_signal_connect(area, "button-release-event", G_CALLBACK(onButton), NULL);
  g_signal_connect(area, "scroll-event", G_CALLBACK(onScroll), NULL);
  g_signal_connect(area, "key-press-event", G_CALLBACK(onKey), NULL);
  g_signal_connect(area, "key-release-event", G_CALLBACK(onKey), NULL);
  inputMethod = gtk_im_multicontext_new();
  g_signal_connect(inputMethod, "commit", G_CALLBACK(onCommit), NULL);
  g_signal_connect(area, "realize", G_CALLBACK(onRealize), NULL);
  g_signal_connect(area, "focus-in-event", G_CALLBACK(onFocus), NULL);
  g_signal_connect(area, "focus-out-event", G_CALLBACK(onFocus), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(window), area);
  gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(area);
  gtk_main();
  return 0;
}
