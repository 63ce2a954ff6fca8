/*
 * Finds modules by name or address, loads libraries and lists files through the ANSI calls of
 * Windows. FileOf supplies the paths: ModulePath and ProviderPath pass it a module handle, and a
 * null one stands for the program file. Holder turns an address into the handle of the module
 * around it, which ModuleNamed and ModulePath rely on. Library handles from the two load functions
 * belong to the caller until FreeLibrary.
 */
#include <string.h>

#include "platform/module.h"

namespace platform {
namespace {

std::string FileOf(HMODULE module) {
  char path[MAX_PATH + 1];
  const DWORD n = GetModuleFileNameA(module, path, MAX_PATH);
  // A path that does not fit comes back cut, with n equal to the size given, so it yields an empty
  // string instead of part of a path.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::string(path, n);
}

// The reference count stays as it was, so the handle needs no FreeLibrary, but it does not keep
// the module loaded either.
HMODULE Holder(const void* addr) {
  HMODULE module = nullptr;
  if (!addr || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   static_cast<LPCSTR>(addr), &module))
    return nullptr;
  return module;
}

}  // namespace

ModuleHandle ModuleNamed(const char* fileName, const void* addr) {
  if (!fileName || !addr) return nullptr;
  HMODULE named = GetModuleHandleA(fileName);
  // The name alone is not enough: the module found by it must also be the one that holds addr.
  return named != nullptr && named == Holder(addr) ? reinterpret_cast<ModuleHandle>(named)
                                                   : nullptr;
}

std::string ModulePath(ModuleHandle module) {
  // nullptr: the program file.
  return FileOf(module ? Holder(module) : nullptr);
}

std::string ProviderPath(const char* fileName, const void*) {
  return FileOf(fileName ? GetModuleHandleA(fileName) : nullptr);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  // "C:\a\b.dll" gives "C:\a\", and a bare "b.dll" gives an empty string.
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

LibraryHandle LoadLibrary(const std::string& path) {
  return reinterpret_cast<LibraryHandle>(LoadLibraryA(path.c_str()));
}

LibraryHandle LoadLibraryReporting(const std::string& path, std::string& why) {
  LibraryHandle library = LoadLibrary(path);
  if (!library) {
    // Read before any other system call can overwrite it.
    const DWORD code = GetLastError();
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    why = std::string(text, n);
    // System messages end in a line break, which would split the text from the error number added
    // below. When no message is found, n is 0 and the number stands alone.
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' '))
      why.pop_back();
    why += " (error " + std::to_string(code) + ")";
  }
  return library;
}

void* LookupSymbol(LibraryHandle library, const char* name) {
  if (!library || !name) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void FreeLibrary(LibraryHandle library) {
  if (library) ::FreeLibrary(static_cast<HMODULE>(library));
}

std::vector<std::string> MatchingFiles(const std::string& pattern) {
  std::vector<std::string> files;
  const std::string folder = FolderOf(pattern);
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    // cFileName carries no folder, so the pattern's own is put in front; subfolders that match are
    // left out.
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
      files.push_back(folder + found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return files;
}

}  // namespace platform
