/* A small GTK 3 application for the accessibility tests: one window with an
 * entry, a text view and a button. It reads commands from stdin, one a line
 * ("focus entry", "focus view", "focus button", "quit") and answers each with
 * "ok", after printing "ready" once its window is on screen and focused,
 * followed by the entry's frame in root coordinates: "entry X Y W H". */

#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static GtkWidget* window;
static GtkWidget* entry;
static GtkWidget* view;
static GtkWidget* button;

static void printFrame(const char* name, GtkWidget* widget) {
  int x = 0, y = 0;
  GtkAllocation allocation;
  gdk_window_get_origin(gtk_widget_get_window(window), &x, &y);
  gtk_widget_get_allocation(widget, &allocation);
  int wx = 0, wy = 0;
  gtk_widget_translate_coordinates(widget, window, 0, 0, &wx, &wy);
  printf("%s %d %d %d %d\n", name, x + wx, y + wy, allocation.width, allocation.height);
}

static gboolean onCommand(GIOChannel* channel, GIOCondition condition, gpointer data) {
  (void)condition;
  (void)data;
  gchar* line = NULL;
  gsize length = 0;
  if (g_io_channel_read_line(channel, &line, &length, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  g_strchomp(line);
  if (strcmp(line, "focus entry") == 0) gtk_widget_grab_focus(entry);
  if (strcmp(line, "focus view") == 0) gtk_widget_grab_focus(view);
  if (strcmp(line, "focus button") == 0) gtk_widget_grab_focus(button);
  if (strcmp(line, "quit") == 0) gtk_main_quit();
  g_free(line);
  printf("ok\n");
  fflush(stdout);
  return TRUE;
}

static gboolean onFocusIn(GtkWidget* widget, GdkEvent* event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  static gboolean told = FALSE;
  if (!told) {
    told = TRUE;
    printf("ready\n");
    printFrame("entry", entry);
    fflush(stdout);
  }
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Text window");
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 400);
  gtk_window_move(GTK_WINDOW(window), 40, 40);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(entry), "hello world");
  view = gtk_text_view_new();
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "first line\nsecond line", -1);
  gtk_widget_set_size_request(view, 400, 200);
  button = gtk_button_new_with_label("Press");
  gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(box), button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(onFocusIn), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(entry);
  /* No window manager runs on the test display: take the focus directly. */
  gtk_window_present(GTK_WINDOW(window));
  gdk_window_focus(gtk_widget_get_window(window), GDK_CURRENT_TIME);

  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, G_IO_IN | G_IO_HUP, onCommand, NULL);
  gtk_main();
  return 0;
}
