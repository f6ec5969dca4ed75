// Text handling of the FTP session, apart from any transport: a case-blind
// byte comparison, the split of a remote path, and the reading of the passive
// reply and of the size fact of a machine listing.
#pragma once

#include <DriverSupportLib/Uefi.h>

// Each part of a remote path gets a buffer of this size, its NUL included.
constexpr UINTN kPathPartSize = 256;

// Compares count bytes, letters a-z taken as A-Z, a NUL like any other byte.
// Returns the bytes left uncompared: 0 when all are equal, else count minus the
// index of the first difference.
UINTN CompareNoCase(const void* left, const void* right, UINTN count);

// Splits path at its last "/": directory gets everything up to and with the "/",
// fileName the rest, each NUL-terminated in its kPathPartSize buffer.
// EFI_SUCCESS when a "/" was found; EFI_NOT_FOUND when there is none (directory
// empty, fileName the whole path); EFI_BUFFER_TOO_SMALL, both parts empty, when
// a part would not fit its buffer.
EFI_STATUS SplitRemotePath(const CHAR8* path, CHAR8* directory, CHAR8* fileName);

// The length of the complete reply at the start of the bytes, through the LF
// of its final line, or 0 while the reply is not complete. A reply whose first
// line starts with three digits and "-" ends at the first later line that
// starts with the same three digits and a blank; any other reply is its first
// line. *finalLine gets the offset of the final line.
UINTN ReplyLength(const CHAR8* reply, UINTN length, UINTN* finalLine);

// Reads "(h1,h2,h3,h4,p1,p2)" from a passive-mode reply that ends at its first
// CR or NUL, overwriting its "," and ")" with NUL on the way. *address gets h1
// in its lowest-addressed byte; *port is host order. EFI_NOT_FOUND for a reply
// without exactly that list.
EFI_STATUS ParsePassiveReply(CHAR8* reply, UINT32* address, UINT16* port);

// The first "size=" fact (any case) among the facts of a listing line, within
// the length bytes of the reply; the digits after it, modulo 2^32, go to *size.
// EFI_NOT_FOUND without one. Pathnames are not searched.
EFI_STATUS ParseSizeFact(const CHAR8* reply, UINTN length, UINT32* size);
