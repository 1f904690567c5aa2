// Load-time entry of the Windows DLL. The library holds no state, so there is
// nothing to set up or tear down for any reason.
#ifdef _WIN32
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
