// Loaded modules and libraries: dladdr, dlopen, dlsym, glob.
#pragma once

#include <string>
#include <vector>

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
// Everything up to and including the last '/' of path.
std::string FolderOf(const std::string& path);

LibraryHandle LoadLibrary(const std::string& path);  // nullptr on failure
void* LookupSymbol(LibraryHandle library, const char* name);
void FreeLibrary(LibraryHandle library);
// Files matching a glob pattern, in the file system's order.
std::vector<std::string> MatchingFiles(const std::string& pattern);

}  // namespace platform
