/*
 * Moves files and images between the local disk, the page and the backend, with replies given as
 * JSON text. Paths from the caller are checked for NUL bytes before use, and file errors are
 * turned into messages that name the failed step. Images arrive either as a path or as Base64
 * text; both forms are reduced to bytes plus an extension and then meet in one shared function,
 * store_editor_image for local copies or upload_image for the backend.
 */
#include <cerrno>
#include <cstring>
#include <exception>

#include "shell/commands/commands.hpp"
#include "shell/media/file_names.hpp"
#include "shell/media/images.hpp"
#include "shell/media/local_files.hpp"
#include "shell/sidecars/client.hpp"
#include "velmora/common/encoding.hpp"
#include "velmora/common/random.hpp"
#include "velmora/common/utf8.hpp"

namespace velmora::shell::commands {

namespace {

// The answer is the JSON text of the data address, encoded into place: the
// Base64 alphabet needs no escape, so the file and that text are the only
// copies held at once.
CommandResult read_file_base64(CommandEnv&, std::string path) {
  if (auto refused = media::nul_in_path(path, "读取文件失败: ")) return unexpected(std::move(*refused));
  auto bytes = read_whole_file(path);
  if (!bytes) return unexpected(AppError::message("读取文件失败: " + bytes.error().message));
  // The type is derived from the path's extension, not from the file's bytes.
  std::string_view type = media::image_media_type(media::path_extension(path));
  std::string answer;
  try {
    // Reserving the full size at once avoids a regrowth that would hold two large buffers. The
    // fixed text around the type takes 15 characters, within the 18 added here. A 3-byte file of
    // type image/png needs 28 characters and reserves 31.
    answer.reserve(type.size() + 16 + base64_length(bytes->size()) + 2);
  } catch (const std::exception&) {
    // A file too large for its encoded form ends as an ordinary out-of-memory error reply instead
    // of an exception.
    return unexpected(AppError::message(std::string("读取文件失败: ") + std::strerror(ENOMEM)));
  }
  answer.append("\"data:").append(type).append(";base64,");
  base64_append(answer, *bytes);
  // Swapping with an empty string gives the file's buffer back at once, which clear() need not do.
  std::string().swap(*bytes);
  answer.push_back('"');
  return answer;
}

CommandResult read_text_file_utf8(CommandEnv&, std::string path) {
  if (auto refused = media::nul_in_path(path, "读取文件失败: ")) return unexpected(std::move(*refused));
  auto bytes = read_whole_file(path);
  if (!bytes) {
    // A missing file gets its own error kind, so the caller can tell it from a file that exists
    // but cannot be read.
    if (bytes.error().not_found()) return unexpected(AppError::file_not_found(path));
    return unexpected(AppError::message("读取文件失败: " + bytes.error().message));
  }
  // Invalid text is refused and not repaired. Replaced characters would be written back to the
  // file if the page later saved it.
  if (!utf8_valid(*bytes)) return unexpected(AppError::invalid_argument("文件不是有效的 UTF-8 文本"));
  return json::quote(*bytes);
}

CommandResult write_text_file_utf8(CommandEnv&, std::string path, std::string content) {
  if (auto refused = media::nul_in_path(path, "写入文件失败: ")) return unexpected(std::move(*refused));
  if (auto w = media::replace_file_content(path, content); !w)
    return unexpected(AppError::message("写入文件失败: " + w.error().message));
  return reply_null();
}

// Writes the bytes as a new editor image; its full path.
CommandResult store_editor_image(std::string_view bytes, const std::string& ext) {
  auto folder = media::user_data_folder("editor-assets");
  if (folder.no_home) return unexpected(AppError::message("无法获取用户主目录"));
  if (!folder.path) return unexpected(AppError::message("创建图片目录失败: " + folder.error));
  // The random name lets repeated saves of the same picture stand side by side instead of
  // replacing each other.
  std::string file = *folder.path + "/" + uuid_v4() + "." + ext;
  if (auto w = media::replace_file_content(file, bytes); !w)
    return unexpected(AppError::message("保存图片失败: " + w.error().message));
  // A path on disk may hold bytes that are not UTF-8, but the JSON reply may not, so such bytes
  // are replaced in the answer.
  return json::quote(utf8_lossy(file));
}

CommandResult save_image(CommandEnv&, std::string source_path) {
  if (auto refused = media::nul_in_path(source_path, "读取图片失败: ")) return unexpected(std::move(*refused));
  std::string ext = media::local_image_ext(media::path_extension(source_path));
  // The folder comes before the read, so a missing source still makes it.
  auto folder = media::user_data_folder("editor-assets");
  if (folder.no_home) return unexpected(AppError::message("无法获取用户主目录"));
  if (!folder.path) return unexpected(AppError::message("创建图片目录失败: " + folder.error));
  auto bytes = read_whole_file(source_path);
  if (!bytes) {
    // Reported with the source path, as the missing file is the caller's and not the copy to be
    // made.
    if (bytes.error().not_found()) return unexpected(AppError::file_not_found(source_path));
    return unexpected(AppError::message("读取图片失败: " + bytes.error().message));
  }
  return store_editor_image(*bytes, ext);
}

CommandResult save_image_bytes(CommandEnv&, std::string data, std::string ext) {
  // Decoding comes before the storing step, so malformed data leaves no folder or file behind.
  auto bytes = media::decode_image_base64(data);
  if (!bytes) return unexpected(std::move(bytes.error()));
  return store_editor_image(*bytes, media::normalize_image_ext(ext));
}

// Sends one part `file` without a content type; the URL the backend gives.
CommandResult upload_image(CommandEnv& env, std::string bytes, std::string file_name) {
  auto client = daemon_client_from_state(env.state);
  if (!client) return unexpected(std::move(client.error()));
  std::vector<MultipartPart> form;
  form.push_back(MultipartPart{"file", std::move(bytes), std::move(file_name), ""});
  auto r = post_multipart(*client, "/pix/upload", std::move(form));
  if (!r) return unexpected(std::move(r.error()));
  // An upload that succeeds without returning an address is treated as a failure, because the page
  // would have nothing to insert.
  if (!*r) return unexpected(AppError::message("daemon 未返回图片地址"));
  return json::quote(**r);
}

CommandResult upload_image_to_daemon(CommandEnv& env, std::string source_path) {
  if (auto refused = media::nul_in_path(source_path, "读取图片失败: ")) return unexpected(std::move(*refused));
  // The extension check can refuse, and it comes before the read so that an unsupported file is
  // not loaded at all.
  auto ext = media::upload_image_ext(media::path_extension(source_path));
  if (!ext) return unexpected(std::move(ext.error()));
  auto bytes = read_whole_file(source_path);
  if (!bytes) {
    if (bytes.error().not_found()) return unexpected(AppError::file_not_found(source_path));
    return unexpected(AppError::message("读取图片失败: " + bytes.error().message));
  }
  auto name = media::last_component(source_path);
  // The original name is kept when there is one and it is valid UTF-8. Otherwise a name is made
  // from the checked extension, such as "image.png".
  std::string file_name = name && utf8_valid(*name) ? std::string(*name) : "image." + *ext;
  return upload_image(env, std::move(*bytes), std::move(file_name));
}

CommandResult upload_image_bytes_to_daemon(CommandEnv& env, std::string data, std::string ext) {
  // Data is decoded before the extension is checked, so when both are bad the decoding error is
  // the one reported.
  auto bytes = media::decode_image_base64(data);
  if (!bytes) return unexpected(std::move(bytes.error()));
  auto checked = media::normalize_upload_ext(ext);
  if (!checked) return unexpected(std::move(checked.error()));
  // Pasted data has no file name of its own, so one is made from a random id and the normalized
  // extension.
  return upload_image(env, std::move(*bytes), "paste-" + uuid_v4() + "." + *checked);
}

}  // namespace

// The page's argument names follow the order of each function's parameters after the environment,
// so sourcePath fills source_path.
std::vector<CommandEntry> media_commands() {
  return {
      command<&upload_image_bytes_to_daemon>("upload_image_bytes_to_daemon", {"data", "ext"}),
      command<&save_image_bytes>("save_image_bytes", {"data", "ext"}),
      command<&upload_image_to_daemon>("upload_image_to_daemon", {"sourcePath"}),
      command<&save_image>("save_image", {"sourcePath"}),
      command<&write_text_file_utf8>("write_text_file_utf8", {"path", "content"}),
      command<&read_text_file_utf8>("read_text_file_utf8", {"path"}),
      command<&read_file_base64>("read_file_base64", {"path"}),
  };
}

}  // namespace velmora::shell::commands
