#include "platform/module.h"

#include <dlfcn.h>
#include <glob.h>
#include <limits.h>
#include <link.h>
#include <string.h>
#include <unistd.h>

namespace platform {
namespace {

std::string ProgramFile() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  path[n] = '\0';
  return path;
}

// The file of the loaded object that holds addr, as an absolute path; empty
// when addr lies in none or in the program itself.
std::string ObjectFile(const void* addr) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!addr || dladdr1(addr, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
    return {};
  // The program's own entry has an empty name.
  if (!map || !map->l_name || map->l_name[0] == '\0') return {};
  // The path as the object was loaded, like the system's own module names:
  // a link is not followed, so a copy of the host's folder made of links
  // still finds its files beside itself. A relative name was relative to
  // the working folder of the load.
  if (map->l_name[0] == '/') return map->l_name;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return map->l_name;
  std::string name = map->l_name;
  while (name.rfind("./", 0) == 0) name.erase(0, 2);
  return std::string(cwd) + "/" + name;
}

bool HoldsProgram(const void* addr) {
  Dl_info info{};
  link_map* map = nullptr;
  if (!addr || dladdr1(addr, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0)
    return false;
  return map && (!map->l_name || map->l_name[0] == '\0');
}

}  // namespace

ModuleHandle ModuleNamed(const char* fileName, const void* addr) {
  if (!fileName || !addr) return nullptr;
  std::string path = HoldsProgram(addr) ? ProgramFile() : ObjectFile(addr);
  if (path.empty()) return nullptr;
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base != fileName) return nullptr;
  Dl_info info{};
  if (dladdr(addr, &info) == 0 || !info.dli_fbase) return nullptr;
  return info.dli_fbase;
}

std::string ModulePath(ModuleHandle module) {
  if (!module || HoldsProgram(module)) return ProgramFile();
  std::string path = ObjectFile(module);
  return path.empty() ? ProgramFile() : path;
}

std::string ProviderPath(const char*, const void* function) {
  return ModulePath(function);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

LibraryHandle LoadLibrary(const std::string& path) {
  // A relative path is fixed against the working folder now, so that the
  // module's path stays right if the folder changes later. A bare name is
  // left to the system's library search.
  std::string full = path;
  char cwd[PATH_MAX];
  if (!path.empty() && path[0] != '/' && path.find('/') != std::string::npos &&
      getcwd(cwd, sizeof cwd)) {
    std::string name = path;
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    full = std::string(cwd) + "/" + name;
  }
  return dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
}

LibraryHandle LoadLibraryReporting(const std::string& path, std::string& why) {
  LibraryHandle library = LoadLibrary(path);
  if (!library) {
    const char* reason = dlerror();
    why = reason ? reason : "unknown error";
  }
  return library;
}

void* LookupSymbol(LibraryHandle library, const char* name) {
  if (!library || !name) return nullptr;
  return dlsym(library, name);
}

void FreeLibrary(LibraryHandle library) {
  if (library) dlclose(library);
}

std::vector<std::string> MatchingFiles(const std::string& pattern) {
  std::vector<std::string> files;
  glob_t found{};
  if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc; ++i) files.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return files;
}

}  // namespace platform
