// How the web processes paint their layers. On a machine whose only GL
// devices are software rasterizers (no GPU, as in many virtual machines and
// virtual displays), GL painting runs on the CPU anyway, through a shader
// compiler whose compiled programs and caches cost each web process some
// 20 MB more than painting on the CPU directly; the layers are composited
// through GL either way. A machine with a GPU keeps WebKit's default.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <string_view>

#include "shell/platform/gtk/gtk_app_impl.hpp"

namespace velmora::shell::platform {

namespace {

// WebKit's switch for painting on the CPU; read by each web process at start.
constexpr const char* kCpuPainting = "WEBKIT_SKIA_ENABLE_CPU_RENDERING";

bool has_extension(std::string_view list, std::string_view name) {
  // The names are separated by spaces.
  while (!list.empty()) {
    auto space = list.find(' ');
    if (list.substr(0, space) == name) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

bool gl_devices_all_software() {
  // The EGL library WebKit loads; without it, nothing is known.
  void* lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return false;
  auto proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(lib, "eglGetProcAddress"));
  dlclose(lib);  // still loaded by WebKit
  if (!proc) return false;
  auto query_devices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(proc("eglQueryDevicesEXT"));
  auto device_string = reinterpret_cast<PFNEGLQUERYDEVICESTRINGEXTPROC>(proc("eglQueryDeviceStringEXT"));
  if (!query_devices || !device_string) return false;
  EGLDeviceEXT devices[16];
  EGLint count = 0;
  if (!query_devices(16, devices, &count) || count <= 0) return false;
  for (EGLint i = 0; i < count; ++i) {
    const char* extensions = device_string(devices[i], EGL_EXTENSIONS);
    if (!extensions || !has_extension(extensions, "EGL_MESA_device_software")) return false;
  }
  return true;
}

void choose_page_painting() {
  // A choice made in the environment stands.
  if (getenv(kCpuPainting)) return;
  if (gl_devices_all_software()) setenv(kCpuPainting, "1", 0);
}

}  // namespace velmora::shell::platform
