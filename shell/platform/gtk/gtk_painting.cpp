// How the web processes paint their layers. Where the display's GL is a
// software rasterizer (a machine or a virtual display without a GPU), GL
// painting runs on the CPU anyway, through a shader compiler whose compiled
// programs and caches cost each web process some 20 MB more than painting
// on the CPU directly; the layers are composited through GL either way.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <stdlib.h>

#include <string_view>

#include "shell/platform/gtk/gtk_app_impl.hpp"

namespace velmora::shell::platform {

namespace {

// WebKit's switch for painting on the CPU; read by each web process at start.
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

// The EGL display of `display` and its platform, or nothing for a display
// of another kind.
EGLDisplay egl_display_of(GdkDisplay* display, PFNEGLGETPLATFORMDISPLAYPROC get_display) {
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_DISPLAY(display))
    return get_display(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(display), nullptr);
#endif
#ifdef GDK_WINDOWING_WAYLAND
  if (GDK_IS_WAYLAND_DISPLAY(display))
    return get_display(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(display), nullptr);
#endif
  return EGL_NO_DISPLAY;
}

}  // namespace

bool display_gl_is_software(GdkDisplay* display) {
  // The EGL library WebKit loads; without it, nothing is known.
  void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return false;
  auto proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(lib, "eglGetProcAddress"));
  dlclose(lib);  // still loaded by WebKit
  if (!proc) return false;
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYPROC>(proc("eglGetPlatformDisplay"));
  auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(proc("eglInitialize"));
  auto display_attrib = reinterpret_cast<PFNEGLQUERYDISPLAYATTRIBEXTPROC>(proc("eglQueryDisplayAttribEXT"));
  auto device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(proc("eglQueryDeviceStringEXT"));
  if (!get_display || !initialize || !display_attrib || !device_string) return false;
  EGLDisplay egl = egl_display_of(display, get_display);
  // The display stays initialized: WebKit's own use of it shares it.
  EGLint major = 0, minor = 0;
  if (egl == EGL_NO_DISPLAY || !initialize(egl, &major, &minor)) return false;
  EGLAttrib device = 0;
  if (!display_attrib(egl, EGL_DEVICE_EXT, &device) || !device) return false;
  const char* extensions = device_string(reinterpret_cast<EGLDeviceEXT>(device), EGL_EXTENSIONS);
  if (!extensions) return false;
  // The names are separated by spaces.
  for (std::string_view rest = extensions; !rest.empty();) {
    auto space = rest.find(' ');
    if (rest.substr(0, space) == "EGL_MESA_device_software") return true;
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  return false;
}

void choose_page_painting(GdkDisplay* display) {
  // A choice made in the environment stands.
  if (getenv(kCpuPainting)) return;
  if (display_gl_is_software(display)) setenv(kCpuPainting, "1", 0);
}

}  // namespace velmora::shell::platform
