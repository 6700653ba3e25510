/*
 * Turns a desktop entry into the bytes of a square PNG. The first render call builds the icon
 * theme from the environment's folders and the user's theme name; the object keeps it, so later
 * changes to either are not noticed. A call then reads the entry, loads its icon from a file or
 * through the theme, tries a generic icon if that gave nothing, stretches the image over a
 * transparent square and encodes it.
 */
#include "platform/linux/desktop/gtk_icon_renderer.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <vector>

namespace corvane::platform::desktop {

namespace {

constexpr const char* kGenericIcon = "application-x-executable";

template <class T>
struct GObjectUnref {
  void operator()(T* p) const {
    if (p) g_object_unref(p);
  }
};
// Owns one reference, so wrap only pointers that came with one. A borrowed pointer put in here
// would be released once too often.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// The icon folders freedesktop.org icon themes are looked up in, from the
// environment.
std::vector<std::string> iconSearchPath() {
  std::vector<std::string> path;
  const char* home = std::getenv("HOME");
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME counts as unset and falls back to the folder under HOME. The user's
  // folders are added ahead of the system ones.
  if (dataHome && dataHome[0] == '/') {
    path.push_back(std::string(dataHome) + "/icons");
  } else if (home && home[0] == '/') {
    path.push_back(std::string(home) + "/.local/share/icons");
  }
  if (home && home[0] == '/') path.push_back(std::string(home) + "/.icons");
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  const std::string dirs = dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  // Splits at colons. With "/a:/b" the pieces are 0 to 2 and 3 to 5; find then has no match and
  // min turns npos into the size, so start becomes 6 and the loop ends. Empty and relative pieces
  // are skipped.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      path.push_back(dir + "/icons");
      path.push_back(dir + "/pixmaps");
    }
    start = end + 1;
  }
  return path;
}

// The icon theme the user chose for GTK programs, when one is written down.
std::optional<std::string> userThemeName() {
  // The settings file comes first. The desktop's setting is asked only when the file cannot be
  // loaded or its key is missing or empty.
  std::string settings;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
    settings = std::string(config) + "/gtk-3.0/settings.ini";
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    settings = std::string(home) + "/.config/gtk-3.0/settings.ini";
  }
  if (!settings.empty()) {
    GKeyFile* file = g_key_file_new();
    std::optional<std::string> name;
    if (g_key_file_load_from_file(file, settings.c_str(), G_KEY_FILE_NONE, nullptr)) {
      if (gchar* value = g_key_file_get_string(file, "Settings", "gtk-icon-theme-name", nullptr)) {
        if (value[0]) name = value;
        g_free(value);
      }
    }
    g_key_file_free(file);
    if (name) return name;
  }
  // The desktop's setting, where its schema is installed (looking it up
  // first: GSettings stops the program for an unknown schema).
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return std::nullopt;
  std::optional<std::string> name;
  // The key is checked for the same reason as the schema: reading a key the schema does not have
  // also stops the program.
  if (g_settings_schema_has_key(schema, "icon-theme")) {
    GObjectPtr<GSettings> gsettings(g_settings_new("org.gnome.desktop.interface"));
    if (gchar* value = g_settings_get_string(gsettings.get(), "icon-theme")) {
      if (value[0]) name = value;
      g_free(value);
    }
  }
  g_settings_schema_unref(schema);
  return name;
}

// Icon files larger than this are not read.
constexpr gsize kMaxIconFileBytes = 8 * 1024 * 1024;

// Reads an icon file at `pixels` x `pixels`. The loader is chosen by the
// file's extension where it names one: gdk-pixbuf's own guess needs the
// shared MIME database, which not every system (or sandbox) has.
GdkPixbuf* loadIconFile(const std::string& path, int pixels) {
  gchar* contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> owned(contents, &g_free);
  if (length == 0 || length > kMaxIconFileBytes) return nullptr;
  // "A.SVGZ" gives "svgz" and so the svg loader. Without a dot, npos + 1 wraps to 0 and the whole
  // path is compared; it matches no type, which leaves the choice to gdk-pixbuf.
  std::string extension = path.substr(path.find_last_of('.') + 1);
  for (auto& c : extension) c = static_cast<char>(g_ascii_tolower(c));
  const char* type = extension == "svg" || extension == "svgz" ? "svg"
                     : extension == "png"                      ? "png"
                     : extension == "xpm"                      ? "xpm"
                                                               : nullptr;
  GdkPixbufLoader* loader = type ? gdk_pixbuf_loader_new_with_type(type, nullptr) : gdk_pixbuf_loader_new();
  // A named type has no loader when its module is not installed; the one made here goes by the
  // file's contents instead.
  if (!loader) loader = gdk_pixbuf_loader_new();
  // Vector images are drawn at the size asked for, not scaled afterwards.
  gdk_pixbuf_loader_set_size(loader, pixels, pixels);
  GdkPixbuf* pixbuf = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(contents), length, nullptr) != FALSE;
  // close stands first so that it runs whatever the write gave: a loader must be closed before it
  // is released, and only then is the image complete.
  if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf. This extra reference keeps it alive past the unref below and
    // passes to the caller.
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The theme only finds the file; loadIconFile reads it, so the choice of loader by extension holds
// for themed icons too. The caller owns the result.
GdkPixbuf* loadThemed(GtkIconTheme* theme, GIcon* icon, int pixels) {
  GtkIconInfo* info = gtk_icon_theme_lookup_by_gicon(theme, icon, pixels, GTK_ICON_LOOKUP_FORCE_SIZE);
  if (!info) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (const gchar* file = gtk_icon_info_get_filename(info)) {
    pixbuf = loadIconFile(file, pixels);
  } else {
    pixbuf = gtk_icon_info_load_icon(info, nullptr);  // built into the library
  }
  g_object_unref(info);
  return pixbuf;
}

}  // namespace

// Defined here to keep GTK types out of the header. The destructor is defaulted below this point
// because unique_ptr needs the complete type to delete it.
struct GtkIconRenderer::Theme {
  GObjectPtr<GtkIconTheme> theme;
};

GtkIconRenderer::GtkIconRenderer() = default;
GtkIconRenderer::~GtkIconRenderer() = default;

std::optional<base::Bytes> GtkIconRenderer::render(const std::string& entryPath, int pixels) {
  if (pixels <= 0) return std::nullopt;
  // Held to the end of the call, since the theme object is shared by later lookups as well as
  // built here.
  std::lock_guard lock(mutex_);
  if (!theme_) {
    theme_ = std::make_unique<Theme>();
    theme_->theme.reset(gtk_icon_theme_new());
    const auto folders = iconSearchPath();
    // Holds pointers into the strings of `folders`, which must stay unchanged until the search
    // path has been set.
    std::vector<const gchar*> raw;
    for (const auto& folder : folders) raw.push_back(folder.c_str());
    gtk_icon_theme_set_search_path(theme_->theme.get(), raw.data(), static_cast<gint>(raw.size()));
    if (auto name = userThemeName()) gtk_icon_theme_set_custom_theme(theme_->theme.get(), name->c_str());
  }
  GtkIconTheme* theme = theme_->theme.get();

  GObjectPtr<GDesktopAppInfo> info(g_desktop_app_info_new_from_filename(entryPath.c_str()));
  if (!info) return std::nullopt;
  GObjectPtr<GdkPixbuf> source;
  // The icon is borrowed from `info`, so it is not released here and must not be used after `info`
  // is gone.
  if (GIcon* icon = g_app_info_get_icon(G_APP_INFO(info.get()))) {
    if (G_IS_FILE_ICON(icon)) {
      GFile* file = g_file_icon_get_file(G_FILE_ICON(icon));
      if (gchar* path = g_file_get_path(file)) {
        source.reset(loadIconFile(path, pixels));
        g_free(path);
      }
    } else {
      source.reset(loadThemed(theme, icon, pixels));
    }
  }
  // Reached when the entry names no icon, when its file cannot be loaded and when the theme lacks
  // the name.
  if (!source) {
    GObjectPtr<GIcon> generic(g_themed_icon_new(kGenericIcon));
    source.reset(loadThemed(theme, generic.get(), pixels));
  }
  if (!source) return std::nullopt;

  // An RGBA square, transparent, with the icon drawn over all of it.
  GObjectPtr<GdkPixbuf> square(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, pixels, pixels));
  if (!square) return std::nullopt;
  // A new pixbuf's memory is not cleared; without the fill, leftover bytes would show through the
  // icon's transparent parts.
  gdk_pixbuf_fill(square.get(), 0);
  const int width = gdk_pixbuf_get_width(source.get());
  const int height = gdk_pixbuf_get_height(source.get());
  if (width <= 0 || height <= 0) return std::nullopt;
  // The axes are scaled separately: a 32 x 16 source at 64 pixels gets factors 2.0 and 4.0, so it
  // is stretched to the square, not centred in it.
  gdk_pixbuf_composite(source.get(), square.get(), 0, 0, pixels, pixels, 0, 0, static_cast<double>(pixels) / width,
                       static_cast<double>(pixels) / height, GDK_INTERP_BILINEAR, 255);

  gchar* buffer = nullptr;
  gsize size = 0;
  if (!gdk_pixbuf_save_to_buffer(square.get(), &buffer, &size, "png", nullptr, nullptr) || !buffer) return std::nullopt;
  base::Bytes png(reinterpret_cast<const std::uint8_t*>(buffer), reinterpret_cast<const std::uint8_t*>(buffer) + size);
  g_free(buffer);
  return png;
}

}  // namespace corvane::platform::desktop
