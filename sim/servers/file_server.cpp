#include "servers/file_server.h"

#include <stdexcept>

#include <zel/dvcprx/zpx/BootUDException.h>
#include <zel/dvcprx/zpx/FileNotFoundException.h>
#include <boost/filesystem.hpp>

namespace zpx {
namespace sim {

namespace {

namespace fs = boost::filesystem;

}  // namespace

std::string FileServer::storePath(const std::string& remoteName) const {
  if (remoteName.empty() || remoteName == "." || remoteName == ".." ||
      remoteName.find('/') != std::string::npos || remoteName.find('\\') != std::string::npos) {
    throw std::invalid_argument("the file server stores plain names only, not " +
                                quoted(remoteName));
  }
  return (fs::path(store_) / remoteName).string();
}

void FileServer::enter(Call call, const std::string& description) {
  std::optional<std::int32_t> down;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++(call == Call::kUpload ? uploads_ : call == Call::kDownload ? downloads_ : deletes_);
    down = down_;
  }
  transcript_.call(Party::kModule, Party::kFileServer, description);
  if (down) {
    transcript_.returned(Party::kFileServer, Party::kModule, "",
                         "BootUDException(" + std::to_string(*down) + ")");
    throw zel::dvcprx::zpx::BootUDException(*down);
  }
}

void FileServer::downloadFile(const std::string& localPath, const std::string& remoteName) {
  local_.set(localPath);
  enter(Call::kDownload, "downloadFile(" + quoted(localPath) + ", " + quoted(remoteName) + ")");
  const std::string stored = storePath(remoteName);
  if (!fs::is_regular_file(stored)) {
    transcript_.returned(Party::kFileServer, Party::kModule, "", "FileNotFoundException");
    throw zel::dvcprx::zpx::FileNotFoundException();
  }
  const fs::path target(localPath);
  if (target.has_parent_path()) fs::create_directories(target.parent_path());
  fs::copy_file(stored, target, fs::copy_options::overwrite_existing);
  transcript_.returned(Party::kFileServer, Party::kModule, "", "done");
}

void FileServer::uploadFile(const std::string& localPath, const std::string& remoteName) {
  local_.set(localPath);
  enter(Call::kUpload, "uploadFile(" + quoted(localPath) + ", " + quoted(remoteName) + ")");
  const std::string stored = storePath(remoteName);
  if (!fs::is_regular_file(localPath)) {
    throw std::runtime_error("the file server found no file to upload at " + quoted(localPath));
  }
  fs::copy_file(localPath, stored, fs::copy_options::overwrite_existing);
  transcript_.returned(Party::kFileServer, Party::kModule, "", "done");
}

void FileServer::deleteFile(const std::string& remoteName) {
  enter(Call::kDelete, "deleteFile(" + quoted(remoteName) + ")");
  const std::string stored = storePath(remoteName);
  if (!fs::is_regular_file(stored)) {
    transcript_.returned(Party::kFileServer, Party::kModule, "", "FileNotFoundException");
    throw zel::dvcprx::zpx::FileNotFoundException();
  }
  fs::remove(stored);
  transcript_.returned(Party::kFileServer, Party::kModule, "", "done");
}

void FileServer::setDown(std::optional<std::int32_t> code) {
  std::lock_guard<std::mutex> lock(mutex_);
  down_ = code;
}

bool FileServer::holds(const std::string& remoteName) const {
  return fs::is_regular_file(storePath(remoteName));
}

void FileServer::remove(const std::string& remoteName) { fs::remove(storePath(remoteName)); }

int FileServer::count(Call call) const {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (call) {
    case Call::kUpload:
      return uploads_;
    case Call::kDownload:
      return downloads_;
    case Call::kDelete:
      return deletes_;
    default:
      return 0;
  }
}

}  // namespace sim
}  // namespace zpx
