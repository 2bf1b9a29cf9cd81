// The two schemes of the web views: velmora://app/ serves the carried pages
// (from the program's resources or a directory), velmora-asset: serves local
// files below the asset directories, streamed, with byte ranges.
#include <limits.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <filesystem>
#include <map>

#include "shell/platform/gtk/byte_range.hpp"
#include "shell/platform/gtk/gtk_app_impl.hpp"
#include "velmora/common/files.hpp"
#include "velmora/common/http_status.hpp"

namespace velmora::shell::platform {

namespace {

// Answers the web views' requests for pages and for local asset files. register_schemes ties each
// scheme to a method of Impl: serve_page finds a page in the resources or the directory and sends
// it whole through finish_bytes, while serve_asset checks the path and leaves the sending to
// stream_asset. Both decode the path first, then resolve it on disk where files are used, and only
// then compare it with the directories allowed. Refusals and read failures end in finish_error.
constexpr const char* kScheme = "velmora";
constexpr const char* kAssetScheme = "velmora-asset";
constexpr const char* kPageOriginName = "velmora://app";  // as a page's Origin names it
// The most of a file answered in memory for one byte range.
constexpr std::uint64_t kMaxSlice = 8u << 20;

// The extension is lowered before the lookup, so clip.MP4 gives .mp4 and video/mp4. A name with no
// extension, or one not in the table, gives application/octet-stream.
std::string mime_of(const std::string& path) {
  static const std::map<std::string, std::string> known = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},    {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".mp4", "video/mp4"},
      {".webm", "video/webm"},  {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  auto ext = std::filesystem::path(path).extension().string();
  // The cast matters: tolower is undefined for a negative char, which a byte of a UTF-8 name can
  // be.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = known.find(ext);
  return it == known.end() ? "application/octet-stream" : it->second;
}

// Resolves symbolic links, "." and ".." against the disk, so the result can be compared as plain
// text. A path that doesn't exist or can't be resolved gives nullopt, which callers also use as
// the test for existence.
std::optional<std::string> real_path(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Both paths must already be resolved by real_path. The slash test keeps siblings out: with dir
// /a/b, /a/b/c is within, /a/bc is not, and neither is /a/b itself.
bool within(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is kept as it stands. "%41" gives "A", while
    // in "a%4" the index i + 2 is 3, equal to the size, so all three characters are copied.
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The code isn't sent as an HTTP status: it only picks the GIO error, not found for 404 and
// permission denied for anything else. The request fails in WebKit with that error. The caller
// must return afterwards, since a request is finished once.
void finish_error(WebKitURISchemeRequest* req, int code, const std::string& text) {
  GError* err = g_error_new_literal(G_IO_ERROR, code == 404 ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED,
                                    text.c_str());
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

void finish_bytes(WebKitURISchemeRequest* req, std::string body, const std::string& mime, bool with_csp) {
  auto* heap = new std::string(std::move(body));
  std::size_t size = heap->size();
  // The stream owns the text from here on.
  GBytes* bytes = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so the text lives until the stream lets go of
  // it.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (with_csp) soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
  // The headers replace the response's own: the type goes in them too.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of the headers here, so they aren't unreferenced afterwards.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

// The file is streamed (videos are large), a byte range is answered with
// 206, and the app's own pages may read it with fetch().
void stream_asset(WebKitURISchemeRequest* req, const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  GError* err = nullptr;
  GFileInputStream* in = g_file_read(f, nullptr, &err);
  // The size is asked of the open stream, not of the path, so it belongs to the very file that
  // will be sent even if the name is replaced meanwhile.
  GFileInfo* info = in ? g_file_input_stream_query_info(in, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, &err) : nullptr;
  g_object_unref(f);
  // This covers both a failed open, where in is null, and a failed query, where the stream is open
  // and must be released.
  if (!info) {
    std::string why = err ? err->message : "read failed";
    if (err) g_error_free(err);
    if (in) g_object_unref(in);
    return finish_error(req, 404, why);
  }
  auto size = static_cast<std::uint64_t>(g_file_info_get_size(info));
  g_object_unref(info);

  std::optional<std::string_view> range_header;
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(req);
  const char* range_text = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
  if (range_text) range_header = range_text;
  RangeAnswer answer = answer_range(range_header, size);

  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  const std::string mime = mime_of(path);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  // The asset scheme is another origin than the page, so fetch() needs this header to read the
  // answer. Content-Range and Accept-Ranges stay hidden from scripts unless they are exposed as
  // below.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOriginName);
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length");

  // body takes over the reference held by in. A branch that puts another stream in its place must
  // release in itself, and the single unref at the end then fits every case.
  GInputStream* body = G_INPUT_STREAM(in);
  gint64 length = static_cast<gint64>(size);
  int status = 200;
  if (answer.kind == RangeAnswer::Kind::Unsatisfiable) {
    status = 416;
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes */{}", size).c_str());
    g_object_unref(in);
    body = g_memory_input_stream_new();
    length = 0;
  } else if (answer.kind == RangeAnswer::Kind::Partial) {
    status = 206;
    ByteRange r = answer.range;
    if (!g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(r.first), G_SEEK_SET, nullptr, &err)) {
      std::string why = err ? err->message : "seek failed";
      if (err) g_error_free(err);
      g_object_unref(in);
      soup_message_headers_unref(headers);
      return finish_error(req, 404, why);
    }
    // Of 1000 bytes, the range 900-999 has last + 1 equal to the size, so the file stream is sent
    // from the seek position to its natural end, however long that is. The range 0-99 stops short
    // of the end and is read into memory.
    if (r.last + 1 < size) {
      // A part short of the end is read here (at most kMaxSlice) so that
      // no byte past it is sent.
      r.last = std::min(r.last, r.first + kMaxSlice - 1);
      // A request for the first 10 MiB of a larger file has been cut to 0-8388607 by now, so the
      // client gets less than it asked for and must request the rest.
      auto* bytes = g_input_stream_read_bytes(G_INPUT_STREAM(in), r.length(), nullptr, &err);
      g_object_unref(in);
      if (!bytes) {
        std::string why = err ? err->message : "read failed";
        if (err) g_error_free(err);
        soup_message_headers_unref(headers);
        return finish_error(req, 404, why);
      }
      // A read may return fewer bytes than wanted, so the end is set from what arrived: 50 bytes
      // from offset 100 give last = 149. Content-Range and the length below must match the body,
      // so both are computed after this.
      r.last = r.first + g_bytes_get_size(bytes) - 1;
      body = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
    }
    length = static_cast<gint64>(r.length());
    soup_message_headers_append(headers, "Content-Range", fmt::format("bytes {}-{}/{}", r.first, r.last, size).c_str());
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status),
                                        std::string(http_reason_phrase(status)).c_str());
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(body);
}

}  // namespace

// default-src covers the kinds not listed, such as fonts. Scripts may come only from the page's
// own origin, so inline scripts don't run, while inline styles do. The asset scheme has to be
// named for fetch, images and media, because 'self' doesn't include it.
std::string content_security_policy() {
  return "default-src 'self'; "
         "connect-src 'self' http://localhost:* http://127.0.0.1:* ws://localhost:* ws://127.0.0.1:* "
         "velmora-asset:; "
         "script-src 'self'; "
         "style-src 'self' 'unsafe-inline' http://127.0.0.1:*; "
         "img-src 'self' velmora-asset: http://127.0.0.1:* data: blob: http: https:; "
         "media-src 'self' velmora-asset: data: blob: http: https:; "
         "frame-src 'self' http://127.0.0.1:*";
}

// The context keeps this as a bare pointer with no destroy notify, so Impl must outlive the
// requests made through it.
void GtkApp::Impl::register_schemes() {
  webkit_web_context_register_uri_scheme(
      context, kScheme, [](WebKitURISchemeRequest* r, gpointer p) { static_cast<Impl*>(p)->serve_page(r); }, this,
      nullptr);
  webkit_web_context_register_uri_scheme(
      context, kAssetScheme, [](WebKitURISchemeRequest* r, gpointer p) { static_cast<Impl*>(p)->serve_asset(r); }, this,
      nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
  webkit_security_manager_register_uri_scheme_as_secure(sec, kAssetScheme);
  // Lets pages make cross-origin requests to the asset scheme; the Access-Control headers of
  // stream_asset then allow the answer to be read.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kAssetScheme);
}

void GtkApp::Impl::serve_page(WebKitURISchemeRequest* req) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  // The path alone doesn't tell the host, so the whole address is compared with the page origin.
  if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) return finish_error(req, 404, "unknown host");
  std::string rel = percent_decode(path);
  if (rel.empty() || rel == "/") rel = "/index.html";
  trace_startup("request " + rel);
  // Resources take precedence over the directory, and here an unknown path is an error: the
  // fallback to index.html exists only for the directory.
  if (!config.ui_resource.empty()) {
    // Resource paths have no "." or ".." segments: such a path is simply not found.
    GBytes* data = g_resources_lookup_data((config.ui_resource + rel).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!data) return finish_error(req, 404, "not found: " + rel);
    gsize size = 0;
    const char* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
    std::string body(bytes ? bytes : "", size);
    g_bytes_unref(data);
    return finish_bytes(req, std::move(body), mime_of(rel), true);
  }
  // The root is resolved as well, because a link in its own path would otherwise make the
  // comparison with the resolved file fail.
  auto root = real_path(config.ui_dir);
  auto file = real_path(config.ui_dir + rel);
  // An address without a file of its own (article-editor/42, create-video)
  // is a page of the single-page interface: index.html, the address kept.
  if (!file) file = real_path(config.ui_dir + "/index.html");
  // Checked after the fallback, so index.html has to pass too. An existing file reached through
  // ".." or a link that leads out of the root is refused.
  if (!root || !file || !within(*file, *root)) return finish_error(req, 404, "not found: " + rel);
  auto body = read_file(*file);
  if (!body) return finish_error(req, 404, body.error());
  // The type comes from the file found, not from the address: article-editor/42 has no known
  // extension but is answered with index.html as text/html.
  finish_bytes(req, std::move(*body), mime_of(*file), true);
}

// Local files for the pages, only below the two asset directories, after
// symbolic links are resolved.
void GtkApp::Impl::serve_asset(WebKitURISchemeRequest* req) {
  // Decoding comes before resolving, so an encoded ".." is resolved like a plain one and the scope
  // check sees the real target.
  std::string path = percent_decode(webkit_uri_scheme_request_get_path(req));
  auto file = real_path(path);
  bool allowed = false;
  // Without a home there is no asset scope.
  auto home = home_dir();
  if (file && home) {
    for (const auto& d : {*home + "/.Velmora/thumb-video", *home + "/.Velmora/editor-assets"}) {
      auto dir = real_path(d);
      if (dir && within(*file, *dir)) allowed = true;
    }
  }
  // A file that doesn't exist ends here too, since real_path gave nothing and allowed stayed
  // false.
  if (!allowed) return finish_error(req, 403, "path outside the asset scope");
  // The resolved path is opened, not the one asked for, so it is the path that was checked.
  stream_asset(req, *file);
}

}  // namespace velmora::shell::platform
