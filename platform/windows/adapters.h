// The adapter list that get_ipaddress reads, behind a seam: tests hand it
// made-up lists (the adapters of a test machine, or of wine, are not the
// ones a Windows host has).
#pragma once

#if defined(_WIN32)

#include <iphlpapi.h>
#include <winsock2.h>

// As GetAdaptersAddresses: fills the buffer of *size bytes, or answers
// ERROR_BUFFER_OVERFLOW with the size it needs in *size.
typedef ULONG(WINAPI* WinAdapterQuery)(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES addresses,
                                       PULONG size);
// Replaces GetAdaptersAddresses (NULL restores it). Set it while no thread
// asks for the address: it is read without a lock.
void win_set_adapter_query(WinAdapterQuery query);

enum {
  WIN_ADAPTER_BUFFER_FIRST = 15000,  // bytes of the first attempt
  WIN_ADAPTER_ATTEMPTS = 3,          // attempts when the list does not fit
};

#endif  // _WIN32
