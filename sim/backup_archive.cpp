#include "backup_archive.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <boost/filesystem.hpp>

namespace zpx {
namespace sim {
namespace {

namespace fs = boost::filesystem;

constexpr const char* kManifest = "manifest.txt";
constexpr const char* kSettingsPrefix = "settings/";

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

std::string zipError(zip_error_t* error) {
  const std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

void addEntry(zip_t* archive, const std::string& name, const std::string& data) {
  // The source copies nothing: the data lives until zip_close has written it,
  // so it is copied into memory owned by libzip.
  void* copy = std::malloc(data.size() ? data.size() : 1);
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, data.data(), data.size());
  zip_source_t* source = zip_source_buffer(archive, copy, data.size(), 1);
  if (source == nullptr) {
    std::free(copy);
    throw std::runtime_error(std::string("cannot add ") + name + ": " + zip_strerror(archive));
  }
  if (zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
    zip_source_free(source);
    throw std::runtime_error(std::string("cannot add ") + name + ": " + zip_strerror(archive));
  }
}

bool isSettingKey(const std::string& key) {
  if (key.empty() || key == "." || key == "..") return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void writeBackupArchive(const std::string& path, const BackupContent& content) {
  int code = 0;
  Archive archive(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    throw std::runtime_error("cannot create " + path + ": " + zipError(&error));
  }
  addEntry(archive.get(), kManifest, "serial=" + content.serial + "\n");
  for (const auto& setting : content.settings) {
    addEntry(archive.get(), kSettingsPrefix + setting.first, setting.second);
  }
  if (zip_close(archive.get()) != 0) {
    throw std::runtime_error("cannot write " + path + ": " + zip_strerror(archive.get()));
  }
  archive.release();  // zip_close freed it
}

BackupContent readBackupArchive(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) throw std::runtime_error("not a zip archive: " + zipError(&error));
  Archive archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!archive) {
    zip_source_free(source);
    throw std::runtime_error("not a zip archive: " + zipError(&error));
  }
  zip_error_fini(&error);

  BackupContent content;
  bool manifest = false;
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t stat;
    if (zip_stat_index(archive.get(), i, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_NAME) ||
        !(stat.valid & ZIP_STAT_SIZE)) {
      throw std::runtime_error("unreadable archive entry");
    }
    const std::string name = stat.name;
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), i, 0),
                                                            &zip_fclose);
    if (!file) throw std::runtime_error("cannot open entry " + name);
    std::string data(static_cast<std::size_t>(stat.size), '\0');
    if (zip_fread(file.get(), &data[0], data.size()) != static_cast<zip_int64_t>(data.size())) {
      throw std::runtime_error("cannot read entry " + name);
    }
    if (name == kManifest) {
      std::istringstream lines(data);
      std::string line;
      while (std::getline(lines, line)) {
        if (line.rfind("serial=", 0) == 0) {
          content.serial = line.substr(7);
          manifest = true;
        }
      }
    } else if (name.rfind(kSettingsPrefix, 0) == 0 &&
               isSettingKey(name.substr(std::string(kSettingsPrefix).size()))) {
      content.settings[name.substr(std::string(kSettingsPrefix).size())] = data;
    } else {
      throw std::runtime_error("unexpected entry " + name);
    }
  }
  if (!manifest) throw std::runtime_error("no serial number in the manifest");
  return content;
}

Settings readSettingsFolder(const std::string& folder) {
  Settings settings;
  if (!fs::is_directory(folder)) return settings;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (fs::is_regular_file(entry.status()) && isSettingKey(entry.path().filename().string())) {
      settings[entry.path().filename().string()] = readFile(entry.path().string());
    }
  }
  return settings;
}

void replaceSettingsFolder(const std::string& folder, const Settings& settings) {
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
  for (const auto& setting : settings) {
    writeFile((fs::path(folder) / setting.first).string(), setting.second);
  }
}

std::string readFile(const std::string& path) {
  if (!fs::is_regular_file(path)) throw std::runtime_error("no file at " + path);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + path);
  return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace sim
}  // namespace zpx
