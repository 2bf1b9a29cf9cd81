/* The floor for the desktop benchmark: a bare GTK window with a WebKitGTK
   view loading one small page, reporting DOMContentLoaded on standard error
   in the same form as the shell ("[startup] main DOMContentLoaded <unix ms>").
   It chooses how its pages paint by the shell's rule, so that both sides
   paint alike: on the CPU when every GL device of the machine is a software
   rasterizer (shell/platform/gtk/gtk_painting.cpp), unless the environment
   chose. */
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

/* Whether the space-separated list holds the name. */
static int has_extension(const char *list, const char *name) {
  size_t n = strlen(name);
  for (const char *at = list; (at = strstr(at, name)); at += n)
    if ((at == list || at[-1] == ' ') && (at[n] == ' ' || at[n] == '\0')) return 1;
  return 0;
}

/* Every EGL device is Mesa's software one. */
static int gl_devices_all_software(void) {
  void *lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return 0;
  PFNEGLGETPROCADDRESSPROC proc = (PFNEGLGETPROCADDRESSPROC)dlsym(lib, "eglGetProcAddress");
  if (!proc) return 0;
  PFNEGLQUERYDEVICESEXTPROC query_devices = (PFNEGLQUERYDEVICESEXTPROC)proc("eglQueryDevicesEXT");
  PFNEGLQUERYDEVICESTRINGEXTPROC device_string = (PFNEGLQUERYDEVICESTRINGEXTPROC)proc("eglQueryDeviceStringEXT");
  EGLDeviceEXT devices[16];
  EGLint count = 0;
  if (!query_devices || !device_string || !query_devices(16, devices, &count) || count <= 0) return 0;
  for (EGLint i = 0; i < count; i++) {
    const char *ext = device_string(devices[i], EGL_EXTENSIONS);
    if (!ext || !has_extension(ext, "EGL_MESA_device_software")) return 0;
  }
  return 1;
}

static void on_ready(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer p) {
  (void)m;
  (void)r;
  (void)p;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  fprintf(stderr, "[startup] main DOMContentLoaded %lld\n", (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (!getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING") && gl_devices_all_software())
    setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(ucm, "ready");
  g_signal_connect(ucm, "script-message-received::ready", G_CALLBACK(on_ready), NULL);
  WebKitUserScript *s = webkit_user_script_new(
      "document.addEventListener('DOMContentLoaded', () => window.webkit.messageHandlers.ready.postMessage(''));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(ucm, s);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><title>bare</title><h1>Hello</h1>", "about:blank");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
