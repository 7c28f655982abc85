/*
 * Writes the JSON text and a newline to path plus ".tmp", then renames that file over path, so a
 * reader sees either the old content or the new.
 */
#include "json_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace simtools {

agentkit::Error WriteJsonFile(const std::string& path, const nlohmann::json& document) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << document.dump() << '\n';
    out.flush();
    if (!out) return agentkit::Errorf("cannot write {}: {}", tmp, std::strerror(errno));
  }
  // The inner block has already closed the stream before the rename.
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return agentkit::Errorf("cannot write {}: {}", path, ec.message());
  return {};
}

}  // namespace simtools
