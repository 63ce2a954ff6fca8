// How the host and its plug-ins call each other. DVBCALL is the calling
// convention of the plug-in's exports, the host's functions and the filter
// callbacks: the one of the Windows API on Windows, the default elsewhere.
#pragma once

#ifdef _WIN32
#define DVBCALL __stdcall
// The export tables come from .def files, which give undecorated names.
#define PLATFORM_EXPORT
// For C++ interfaces between the host's own program and library.
#define PLATFORM_DLL_EXPORT __declspec(dllexport)
#else
#define DVBCALL
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#define PLATFORM_DLL_EXPORT __attribute__((visibility("default")))
#endif
