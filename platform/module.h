// Loaded modules and libraries: dladdr, dlopen, dlsym, glob; on Windows
// GetModuleHandle, GetModuleFileName, LoadLibrary, GetProcAddress and
// FindFirstFile.
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
// Here, so that the system's LoadLibrary macro is gone for every file that
// names platform::LoadLibrary, whatever it includes after this.
#include <windows.h>
#undef LoadLibrary
// The end of a library's file name and the separator of a path.
#define PLATFORM_LIBRARY_SUFFIX ".dll"
#define PLATFORM_PATH_SEPARATOR "\\"
#else
#define PLATFORM_LIBRARY_SUFFIX ".so"
#define PLATFORM_PATH_SEPARATOR "/"
#endif

namespace platform {

// A module handle is an address inside the module; none is nullptr.
using ModuleHandle = const void*;
using LibraryHandle = void*;

// The module that holds addr, if its file name (without folder) is fileName;
// nullptr otherwise.
ModuleHandle ModuleNamed(const char* fileName, const void* addr);
// Full path of the module holding addr; the program file when module is
// nullptr or unknown.
std::string ModulePath(ModuleHandle module);
// Full path of the loaded library named fileName that provides function
// (a function it exports, as the caller sees it): found by the address here,
// by the name on Windows, where the address of an imported function is a
// stub of the importer's own. The program file when there is none.
std::string ProviderPath(const char* fileName, const void* function);
// Everything up to and including the last separator of path ('/' here, '\\'
// or '/' on Windows).
std::string FolderOf(const std::string& path);

LibraryHandle LoadLibrary(const std::string& path);  // nullptr on failure
// The same, with the system's reason for a failure in why.
LibraryHandle LoadLibraryReporting(const std::string& path, std::string& why);
void* LookupSymbol(LibraryHandle library, const char* name);
void FreeLibrary(LibraryHandle library);
// Files matching a glob pattern, in the file system's order.
std::vector<std::string> MatchingFiles(const std::string& pattern);

}  // namespace platform
